// platform/tty_pacing.cpp: reading a terminal, and what a read costs: the no-wait read's slice,
// paid in sleeps that end the moment input arrives, and every other wait of the driver, each of
// which breaks off to write standard output that falls due.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/tty_port.h"

namespace {

// A read that has to pay for its slice sleeps this many slices further ahead, waking the moment
// input arrives, and the reads after it are already paid for: a silent line costs a wake-up about
// every 45 ms, a wait costs no spinning, and a long wait overruns by at most 1.5 %. Where the
// terminal has a waiting descriptor the sleep is one read on it instead, which lasts up to
// kWaitingReadNs whatever was asked: a long wait then overruns by at most that.
constexpr int64_t kSlicesPerSleep = 256;
constexpr int64_t kWaitingReadNs = kWaitingReadTenths * 100'000'000LL;
// A sleep that ended with input this recently means the line is busy: the next reply is likely
// to come within microseconds, so a read that waits may hold back standard output for it.
constexpr int64_t kBusyLineNs = 20'000'000;
// How far the pacer may fall behind (a late wake-up, time spent between reads) and still make it
// up; anything older is forgiven, so a wait never starts with credit from an idle hour.
constexpr int64_t kCatchUpNs = 2'000'000;
// A terminal that has hung up for good can bring nothing more, so the empty reads of a wait on it
// are paid in sleeps this long: a wait may overrun by up to this, and a transfer that lost its
// line costs a wake-up a second until it gives up.
constexpr int64_t kHungUpSleepNs = 1'000'000'000;

// Moves whatever the device holds into the queue, if the queue is empty, through `fd`: the port's
// non-blocking descriptor, or its waiting one, whose read sleeps until input comes or VTIME ends.
// Returns an error code for a failed read or a hang-up.
uint16_t Refill(TtyPort& p, int fd) {
  if (p.rx.head != p.rx.tail) return 0;
  p.rx.head = p.rx.tail = 0;
  p.quiet = true;
  if (p.givenBack) return EIO;
  for (;;) {
    ssize_t n = read(fd, p.rx.bytes, PlatReceiveQueue::kSize);
    if (n > 0) {
      p.rx.tail = static_cast<size_t>(n);
      p.quiet = false;
      // Only what will be handed out counts: a line that brings nothing but stripped NULs is
      // still silent, and its waits must still run out.
      if (!p.rx.freshWait)
        p.rx.freshWait = !p.rx.stripNul ||
                         std::any_of(p.rx.bytes, p.rx.bytes + n, [](uint8_t b) { return b != 0; });
      return 0;
    }
    // With nothing there the non-blocking descriptor reads nothing or fails with EAGAIN (VTIME
    // is set for the waiting one); after a hang-up it reads nothing too, which shows in poll or a
    // waiting read, where the pacer sleeps it out, and in the next write.
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return TtyErrno();
  }
}

// Sleeps until input arrives, reading it into the (empty) queue, or until the waiting read gives
// up. A sleep that polls and then reads cost a fast transfer about a quarter more CPU a block than
// one read that waits in the kernel, so this is the sleep wherever the terminal has a waiting
// descriptor. A read cannot break off for standard output that falls due, so with output held
// back it is taken only while the line is busy, where the wait is short; a line that falls silent
// mid-transfer then leaves what is held up to kWaitingReadNs late. A wait that starts on a quiet
// line with output held (a sender's start, whose line tells the host to start the receiver)
// polls, and writes it out in time.
uint16_t SleepReading(TtyPort& p, int64_t until) {
  (void)PlatWaitEnd(until);  // what is due already goes out first
  int64_t start = PlatNowNs();
  uint16_t rc = Refill(p, p.waitFd);
  // A failure, or nothing well before the read's own time: a hung-up or failed device, which
  // answers at once. The wait must last all the same.
  if (rc != 0 || (p.rx.head == p.rx.tail && PlatNowNs() - start < kWaitingReadNs / 2))
    PlatSleepUntil(until);
  if (PlatOutputDueNs() <= PlatNowNs()) PlatFlushOutput();
  return rc;
}

// The cost of an empty no-wait read: one slice. Each empty read adds its slice to the schedule;
// one that finds the schedule past what is paid looks at the clock. Behind the clock (the caller
// spent the time between reads), it is paid already, and the device is asked again. Ahead of it,
// the read sleeps until kSlicesPerSleep slices past its schedule or until input arrives, and
// everything the sleep covered is paid: the reads after it return at once, with no clock and no
// system call.
uint16_t ReadNoWait(TtyPort& p, uint8_t* buffer, uint16_t length, uint16_t* count) {
  uint16_t n = PlatTakeQueued(p.rx, buffer, length);
  uint16_t rc = 0;
  if (n == 0 && !p.quiet) {  // a device that just gave bytes may well have more
    rc = Refill(p, p.fd);
    n = PlatTakeQueued(p.rx, buffer, length);
  }
  // A read that fails (a terminal hanging up answers EIO for a moment, then reads nothing) is an
  // empty one all the same: it costs its slice, or a wait on a dead line would spin through.
  if (n == 0) {
    // The first empty read of a wait returns at once: a caller that only looks (the command
    // loop emptying the port) must not sleep because bytes came or went just before.
    if (p.rx.freshWait) {
      p.scheduleNs = PlatNowNs();
      p.paidNs = p.scheduleNs + p.sliceNs;
      p.rx.freshWait = false;
    }
    p.scheduleNs += p.sliceNs;
    if (p.scheduleNs > p.paidNs) {
      int64_t now = PlatNowNs();
      p.scheduleNs = std::max(p.scheduleNs, now - kCatchUpNs + p.sliceNs);
      if (p.scheduleNs <= now) {
        p.paidNs = p.scheduleNs;
        rc = Refill(p, p.fd);
      } else {
        int64_t until = p.scheduleNs + kSlicesPerSleep * p.sliceNs;
        // Input that arrives while the read pays its slice is the read's to return. With output
        // held back, a read that waits is taken only on a busy line (see SleepReading).
        bool reading = p.waitFd >= 0 && (PlatOutputDueNs() == INT64_MAX ||
                                         now - p.inputWokeNs < kBusyLineNs);
        // Only a line that stayed silent through a sleep can have gone; a busy transfer, whose
        // sleeps end with the reply, never pays for the look.
        if (p.silentSleep && TtyHungUp(p)) {
          rc = EIO;
          PlatSleepUntil(std::max(until, now + kHungUpSleepNs));
        } else if (reading) {
          rc = SleepReading(p, until);
        } else if (PlatWaitFor(p.fd, POLLIN, until) != 0) {
          rc = Refill(p, p.fd);
          // A hung-up or failed device polls ready at once; the wait must last all the same.
          if (p.rx.head == p.rx.tail) PlatSleepUntil(until);
        }
        p.paidNs = PlatNowNs();
        p.silentSleep = p.rx.head == p.rx.tail;
        if (!p.silentSleep) p.inputWokeNs = p.paidNs;
      }
      n = PlatTakeQueued(p.rx, buffer, length);
    }
  }
  if (n > 0) {
    *count = n;
    return 0;
  }
  return rc;
}

}  // namespace

uint16_t TtyRead(void* self, uint8_t* buffer, uint16_t length, uint16_t* count) {
  TtyPort& p = *static_cast<TtyPort*>(self);
  *count = 0;
  if ((p.dcb.timeouts & DCB_TO_READ_MASK) == DCB_TO_READ_NO_WAIT)
    return ReadNoWait(p, buffer, length, count);
  // The waiting read modes: wait up to the read time-out for the first byte.
  int64_t deadline = PlatNowNs() + p.dcb.readTimeout * 10'000'000LL;
  for (;;) {
    if (p.givenBack) {  // nothing will come: the wait lasts all the same
      PlatSleepUntil(deadline);
      return EIO;
    }
    if (uint16_t rc = Refill(p, p.fd); rc != 0) return rc;
    if (uint16_t n = PlatTakeQueued(p.rx, buffer, length); n > 0) {
      *count = n;
      return 0;
    }
    if (PlatNowNs() >= deadline || PlatWaitFor(p.fd, POLLIN, deadline) == 0) return 0;
    (void)TtyHungUp(p);  // it polls ready for ever: the next pass sleeps the wait out
  }
}

int TtyWakeFd(void* self) {
  TtyPort& p = *static_cast<TtyPort*>(self);
  if (p.rx.head != p.rx.tail) return PLAT_WAKE_NOW;
  if (p.givenBack) return PLAT_WAKE_NEVER;
  pollfd pfd{p.fd, POLLIN, 0};
  if (poll(&pfd, 1, 0) <= 0) return p.fd;
  if (!TtyPollsHungUp(pfd.revents)) return PLAT_WAKE_NOW;
  return TtyGoneForGood(p) ? PLAT_WAKE_NEVER : PLAT_WAKE_LATER;
}

