// platform/tty_hangup.cpp: a terminal given back: when it has hung up for good (its far side
// closed, a USB adapter unplugged), and when the program ends, from a signal handler if need be.
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/tty_port.h"

namespace {

// The descriptors of each port, for PlatGiveBackDevices, which may run in a signal handler at any
// moment: plain values it can read whole. A descriptor is entered once it holds the lock, before
// it takes the exclusive mode, and taken out only after it has let go of both and before it is
// closed, so the handler never touches a descriptor that is not the port's.
volatile sig_atomic_t heldFd[kComPorts] = {-1, -1, -1, -1, -1, -1, -1, -1};
volatile sig_atomic_t heldWaitFd[kComPorts] = {-1, -1, -1, -1, -1, -1, -1, -1};

// Lets go of the terminal: its exclusive mode, which would otherwise outlive the descriptor on a
// terminal whose other side stays open (a pty's master, a console), and the lock.
void LetGo(int fd) {
  (void)!ioctl(fd, TIOCNXCL);
  (void)!flock(fd, LOCK_UN);
}

}  // namespace

void TtyHold(int index, int fd, int waitFd) {
  heldFd[index] = fd;
  heldWaitFd[index] = waitFd;
}

void TtyCloseDescriptors(TtyPort& p) {
  if (p.fd >= 0) LetGo(p.fd);
  TtyHold(p.index, -1, -1);
  if (p.waitFd >= 0) close(p.waitFd);
  if (p.fd >= 0) close(p.fd);
  p.fd = -1;
  p.waitFd = -1;
}

// A terminal that has hung up for good polls ready for ever, reads nothing and refuses every
// request with EIO. A pty master whose slave is closed polls hung up too, but only until the
// slave is opened again. Such a terminal is given back the moment it is seen: a dead descriptor
// can do nothing more than a closed one (reads stay empty and take their time, writes and
// requests fail as they did), and holding it keeps the lock, the exclusive mode and a USB
// adapter's name, so that the adapter plugged in again comes back under a new one.
bool TtyGoneForGood(TtyPort& p) {
  termios t{};
  if (tcgetattr(p.fd, &t) == 0 || errno != EIO) return false;
  TtyCloseDescriptors(p);
  p.givenBack = true;
  return true;
}

bool TtyPollsHungUp(short revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

bool TtyHungUp(TtyPort& p) {
  if (p.givenBack) return true;
  pollfd pfd{p.fd, POLLIN, 0};
  return poll(&pfd, 1, 0) > 0 && TtyPollsHungUp(pfd.revents) && TtyGoneForGood(p);
}

void PlatGiveBackDevices() {
  // Only what a signal handler may call: the port is let go of before anything is closed.
  for (int i = 0; i < kComPorts; ++i)
    if (int fd = heldFd[i]; fd >= 0) LetGo(fd);
  for (int i = 0; i < kComPorts; ++i) {
    int fd = heldFd[i];
    int waitFd = heldWaitFd[i];
    heldFd[i] = -1;
    heldWaitFd[i] = -1;
    if (waitFd >= 0) close(waitFd);
    if (fd >= 0) close(fd);
  }
}
