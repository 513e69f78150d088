// zv-keep-input: preloaded into an lrzsz receiver on a pty end, it makes the receiver's flushes
// of its terminal no-ops. rx and rb flush their input right after each ACK, meant for line noise;
// on an instant line the sender's next block is often there by then, so the flush throws its
// start away and the exchange stalls. At exit they flush input and output, right after the last
// ACK: on a pty, where that ACK may still sit in the master's buffer, the output flush throws the
// ACK away and the sender waits for it. With the flushes gone the receiver can be measured on a
// pty, in the same place as the agent. Skipping them saves the receiver a system call a block, so
// the figures it gives lean its way, if anywhere.
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>

extern "C" int tcflush(int, int) noexcept { return 0; }

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  if (request == TCFLSH) return 0;
  return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}
