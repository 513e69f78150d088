// platform/tty.cpp: a COM device on a POSIX terminal (a UART, a USB adapter, a pseudo-terminal):
// opening it for exclusive use, closing it, and the driver's entry in the device table. The
// driver's other jobs each have a file (see tty_port.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/tty_port.h"

namespace {

TtyPort ports[kComPorts];

void TtyClose(void* self) {
  TtyPort& p = *static_cast<TtyPort*>(self);
  TtyCloseDescriptors(p);
  p = TtyPort{};
}

uint16_t TtyOpenDevice(void*) { return 0; }

// The waiting descriptor for the terminal open on `fd`: `path` opened again, non-blocking so that
// a line without carrier cannot hold up the open, then made blocking. -1 where it cannot be had
// or is not the same device; waits then poll `fd`.
int OpenWaiting(const char* path, int fd) {
#ifdef ZOVEVERU_TEST_HOOKS
  // The tests run the port as on a driver that allows one open, whose waits poll.
  if (const char* one = std::getenv("ZOVEVERU_ONE_OPEN"); one != nullptr && *one == '1') return -1;
#endif
  int w = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (w < 0) return -1;
  struct stat mine {};
  struct stat again {};
  int flags = fcntl(w, F_GETFL);
  if (fstat(fd, &mine) != 0 || fstat(w, &again) != 0 || !S_ISCHR(again.st_mode) ||
      again.st_rdev != mine.st_rdev || flags < 0 || fcntl(w, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(w);
    return -1;
  }
  return w;
}

}  // namespace

const PlatDevice kTtyDevice = {TtyOpenDevice, TtyClose,  TtyRead,      TtyWrite,
                               TtyIoctl,      TtyWakeFd, TtySetBitRate};

uint16_t TtyOpen(int number, const char* path, void** self, PlatReceiveQueue** queue) {
  TtyPort& p = ports[number - 1];
  if (p.fd >= 0 || p.givenBack) return EBUSY;
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return TtyErrno();
  const int index = number - 1;
  auto fail = [fd, index](uint16_t code) {
    TtyHold(index, -1, -1);
    close(fd);  // the lock goes with the descriptor; the exclusive mode is not set yet
    return code;
  };
  if (!isatty(fd)) return fail(ENOTTY);
  // Exclusive use. TIOCEXCL keeps out other opens but not root's; the lock keeps out every
  // program that honours it, root included, and goes away with the descriptor.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : TtyErrno());
  TtyHold(index, fd, -1);  // the port is ours from here on: what the handler gives back
  termios t{};
  if (tcgetattr(fd, &t) != 0) return fail(TtyErrno());
  int waitFd = OpenWaiting(path, fd);  // before TIOCEXCL, which would refuse it
  TtyHold(index, fd, waitFd);
  (void)!ioctl(fd, TIOCEXCL);

  p = TtyPort{};
  p.index = index;
  p.fd = fd;
  p.waitFd = waitFd;
  p.pty = PlatIsPtySlave(fd);
  TtyReadBackSettings(p, t);
  if (uint16_t rc = TtyApplyTermios(p); rc != 0) {
    TtyCloseDescriptors(p);
    p = TtyPort{};
    return rc;
  }
  *self = &p;
  *queue = &p.rx;
  return 0;
}
