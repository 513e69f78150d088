// platform/tty_write.cpp: writing to a terminal: paced by the device's readiness, given up after
// the device control block's write time-out without progress, and drained before it returns, so
// that a wait for the reply starts once the bytes are on the line.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/tty_port.h"

namespace {

// The drain loop's longest nap while bytes are still queued for the line.
constexpr int64_t kDrainNapNs = 10'000'000;

int64_t WriteTimeoutNs(const TtyPort& p) {
  if (p.dcb.timeouts & DCB_TO_WRITE_INFINITE) return INT64_MAX / 4;
  int64_t hundredths = std::max<int64_t>(p.dcb.writeTimeout, 1);
  return static_cast<int64_t>(static_cast<double>(hundredths) * 1e7 * PlatTimeScale());
}

// Waits until the bytes written have left the device. A UART reports its queue; a
// pseudo-terminal reports none, having passed everything on already.
uint16_t Drain(TtyPort& p, int64_t timeoutNs) {
  int64_t deadline = PlatNowNs() + timeoutNs;
  int last = -1;
  for (;;) {
    int queued = 0;
    if (ioctl(p.fd, TIOCOUTQ, &queued) != 0) {
      while (tcdrain(p.fd) != 0) {
        if (errno != EINTR) return TtyErrno();
      }
      return 0;
    }
    if (queued <= 0) return 0;
    int64_t now = PlatNowNs();
    if (queued != last) {
      deadline = now + timeoutNs;  // progress
      last = queued;
    } else if (now >= deadline) {
      return ETIMEDOUT;  // the line holds still: XOFF held by the peer, a stuck handshake
    }
    int64_t lineTime = p.bitRate > 0 ? queued * 10'000'000'000LL / p.bitRate : kDrainNapNs;
    PlatSleepUntil(now + std::clamp<int64_t>(lineTime, 1'000'000, kDrainNapNs));
  }
}

// A failed write ends the program's use of the port: it holds from then on and never touches the
// port again. A terminal that has hung up for good is given back (see TtyHungUp) if no wait has
// seen it yet. A terminal that is still there (a write that timed out on a held XOFF) stays held,
// as the program's own, and closing it would drop the modem lines under the peer.
uint16_t WriteFailed(TtyPort& p, uint16_t rc) {
  (void)TtyHungUp(p);
  return rc;
}

}  // namespace

uint16_t TtyWrite(void* self, const uint8_t* buffer, uint16_t length) {
  TtyPort& p = *static_cast<TtyPort*>(self);
  if (p.givenBack) return EIO;
  int64_t timeout = WriteTimeoutNs(p);
  int64_t deadline = PlatNowNs() + timeout;
  while (length > 0) {
    ssize_t n = write(p.fd, buffer, length);
    if (n > 0) {
      buffer += n;
      length = static_cast<uint16_t>(length - n);
      deadline = PlatNowNs() + timeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return WriteFailed(p, TtyErrno());
    if (PlatNowNs() >= deadline) return WriteFailed(p, ETIMEDOUT);
    PlatWaitFor(p.fd, POLLOUT, deadline);
  }
  uint16_t rc = p.pty ? 0 : Drain(p, timeout);
  if (rc != 0) return WriteFailed(p, rc);
  // A wait for the reply starts now that the bytes are out, and the reply cannot be there yet:
  // the wait's first look is the free one, and the next sleeps until the reply comes.
  p.rx.freshWait = true;
  p.quiet = true;
  return rc;
}

