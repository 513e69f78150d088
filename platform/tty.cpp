// platform/tty.cpp: a COM device on a POSIX terminal (a UART, a USB adapter, a pseudo-terminal).
//
// termios holds most of the line settings, but not all that the device-control requests carry:
// the layer keeps its own copy of the line-control record and the device control block, so a get
// returns what the last set stored and read-modify-write round-trips. What termios lacks is done
// here: NUL stripping in the read path, the write time-out, and the no-wait read's slice.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "platform/internal.h"

namespace {

// A read that has to pay for its slice sleeps this many slices further ahead, waking the moment
// input arrives, and the reads after it are already paid for: a silent line costs a wake-up about
// every 45 ms, a wait costs no spinning, and a long wait overruns by at most 1.5 %. Where the
// terminal has a waiting descriptor the sleep is one read on it instead, which lasts up to
// kWaitingReadNs whatever was asked: a long wait then overruns by at most that.
constexpr int64_t kSlicesPerSleep = 256;
// The terminal's VTIME, in tenths of a second: how long a read on the waiting descriptor waits
// for its first byte.
constexpr cc_t kWaitingReadTenths = 1;
constexpr int64_t kWaitingReadNs = kWaitingReadTenths * 100'000'000LL;
// A sleep that ended with input this recently means the line is busy: the next reply is likely
// to come within microseconds, so a read that waits may hold back standard output for it.
constexpr int64_t kBusyLineNs = 20'000'000;
// How far the pacer may fall behind (a late wake-up, time spent between reads) and still make it
// up; anything older is forgiven, so a wait never starts with credit from an idle hour.
constexpr int64_t kCatchUpNs = 2'000'000;
// The drain loop's longest nap while bytes are still queued for the line.
constexpr int64_t kDrainNapNs = 10'000'000;
// A terminal that has hung up for good can bring nothing more, so the empty reads of a wait on it
// are paid in sleeps this long: a wait may overrun by up to this, and a transfer that lost its
// line costs a wake-up a second until it gives up.
constexpr int64_t kHungUpSleepNs = 1'000'000'000;

struct TtyPort {
  int fd = -1;      // non-blocking: every read returns at once, every write is paced here
  int waitFd = -1;  // the same terminal, blocking: a read sleeps in the kernel until input comes
  uint8_t lineControl[LC_SIZE] = {};
  uint8_t dcb[DCB_SIZE] = {};
  uint32_t bitRate = 0;
  int64_t sliceNs = 0;
  int64_t scheduleNs = 0;  // what the empty reads made so far owe, on the clock
  int64_t paidNs = 0;      // empty reads owing up to here are paid for already
  bool pty = false;        // a pseudo-terminal: nothing to drain, its far side reads at once
  bool quiet = false;      // the device had nothing the last time it was asked
  int64_t inputWokeNs = INT64_MIN / 2;  // when a sleep last ended with input
  bool silentSleep = false;  // the last sleep of a wait brought nothing: the line may be gone
  bool givenBack = false;    // hung up for good, and its descriptors closed: the slot stays taken
  PlatReceiveQueue rx;     // its freshWait: the next empty read starts the schedule afresh
};

TtyPort ports[kComPorts];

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

// Closes the port's descriptors, letting go of the terminal first; the port's slot is left alone.
void CloseDescriptors(TtyPort& p, size_t index) {
  if (p.fd >= 0) LetGo(p.fd);
  heldFd[index] = -1;
  heldWaitFd[index] = -1;
  if (p.waitFd >= 0) close(p.waitFd);
  if (p.fd >= 0) close(p.fd);
  p.fd = -1;
  p.waitFd = -1;
}

size_t IndexOf(const TtyPort& p) { return static_cast<size_t>(&p - ports); }

// Whether the terminal has hung up for good (its far side closed, the USB adapter unplugged): its
// descriptor then polls ready for ever, reads nothing and refuses every request with EIO. A pty
// master whose slave is closed polls hung up too, but only until the slave is opened again.
// Such a terminal is given back the moment it is seen: a dead descriptor can do nothing more
// than a closed one (reads stay empty and take their time, writes and requests fail as they
// did), and holding it keeps the lock, the exclusive mode and a USB adapter's name, so that
// the adapter plugged in again comes back under a new one.
//
// GoneForGood is the second half of the test, for a caller that has seen the terminal poll hung
// up already.
bool GoneForGood(TtyPort& p) {
  termios t{};
  if (tcgetattr(p.fd, &t) == 0 || errno != EIO) return false;
  CloseDescriptors(p, IndexOf(p));
  p.givenBack = true;
  return true;
}

bool PollsHungUp(short revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

bool HungUp(TtyPort& p) {
  if (p.givenBack) return true;
  pollfd pfd{p.fd, POLLIN, 0};
  return poll(&pfd, 1, 0) > 0 && PollsHungUp(pfd.revents) && GoneForGood(p);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t Errno() { return static_cast<uint16_t>(errno != 0 ? errno : EIO); }

// The termios code of each of the device's rates, kBitRates, in its order.
constexpr speed_t kSpeedCodes[] = {B110,  B150,  B300,  B600,  B1200,
                                   B2400, B4800, B9600, B19200};
static_assert(std::size(kSpeedCodes) == std::size(kBitRates));

// The rate of a termios code, or 0 for a rate the device does not run at (a terminal found at
// 115200 bit/s, say, stays there until a rate is set).
uint32_t RateOf(speed_t code) {
  for (size_t i = 0; i < std::size(kBitRates); ++i)
    if (kSpeedCodes[i] == code) return kBitRates[i];
  return 0;
}

// The termios code of one of the device's rates, or B0 for any other.
speed_t SpeedCodeOf(uint32_t rate) {
  for (size_t i = 0; i < std::size(kBitRates); ++i)
    if (kBitRates[i] == rate) return kSpeedCodes[i];
  return B0;
}

void SetBitRate(TtyPort& p, uint32_t rate) {
  p.bitRate = rate;
  p.sliceNs = PlatReadSlice(rate);
}

// Standard output held back falls due while the layer waits: the wait breaks off to write it.
// Returns when the wait should end, and writes what is due already.
int64_t WaitEnd(int64_t deadlineNs) {
  int64_t due = PlatOutputDueNs();
  if (due < deadlineNs && due <= PlatNowNs()) {
    PlatFlushOutput();
    due = INT64_MAX;
  }
  return std::min(due, deadlineNs);
}

void SleepUntil(int64_t deadlineNs) {
  for (;;) {
    int64_t end = WaitEnd(deadlineNs);
    timespec t{static_cast<time_t>(end / 1000000000LL), static_cast<long>(end % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
    if (end == deadlineNs) return;
  }
}

timespec Span(int64_t ns) {
  if (ns < 0) ns = 0;
  return {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

// Waits until `fd` is ready for `events` or `deadlineNs` passes. Returns the poll revents, 0 on
// time-out.
short WaitFor(int fd, short events, int64_t deadlineNs) {
  for (;;) {
    int64_t end = WaitEnd(deadlineNs);
    pollfd pfd{fd, events, 0};
    timespec t = Span(end - PlatNowNs());
    int r = ppoll(&pfd, 1, &t, nullptr);
    if (r > 0) return pfd.revents;
    if (r == 0 && end == deadlineNs) return 0;
    if (r < 0 && errno != EINTR) return POLLERR;
  }
}

// A pseudo-terminal carries no line: it takes every setting but keeps 8 data bits and no parity,
// whatever it is asked, and the C library reports that as a refusal. That is no failure of the
// port; anything else it did not take is.
bool PtyKeptItsLine(const TtyPort& p, const termios& asked) {
  termios now{};
  if (!p.pty || errno != EINVAL || tcgetattr(p.fd, &now) != 0) return false;
  constexpr tcflag_t kLine = CSIZE | PARENB;
  return (now.c_cflag & ~kLine) == (asked.c_cflag & ~kLine) && now.c_iflag == asked.c_iflag &&
         cfgetospeed(&now) == cfgetospeed(&asked);
}

// Builds the terminal's settings from the layer's records and applies them. Nothing is flushed:
// on a pseudo-terminal a flush would throw away bytes the far side has not read yet.
uint16_t ApplyTermios(TtyPort& p) {
  termios t{};
  if (tcgetattr(p.fd, &t) != 0) return Errno();

  // A raw 8-bit path: no translation, no echo, no signals, reads never wait in the kernel.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag |= CLOCAL | CREAD;
  // The non-blocking descriptor ignores VTIME; a read on the waiting one returns with the first
  // input, or with nothing after VTIME.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = kWaitingReadTenths;

  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  uint8_t bits = std::clamp<uint8_t>(p.lineControl[LC_DATA_BITS], 5, 8);
  t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | kSizes[bits - 5];

  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
  switch (p.lineControl[LC_PARITY]) {
    case PARITY_ODD: t.c_cflag |= PARENB | PARODD; break;
    case PARITY_EVEN: t.c_cflag |= PARENB; break;
    case PARITY_MARK: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case PARITY_SPACE: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  // termios knows one or two stop bits; one and a half goes out as two.
  if (p.lineControl[LC_STOP_BITS] != STOP_BITS_ONE)
    t.c_cflag |= CSTOPB;
  else
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);

  uint8_t flow = p.dcb[DCB_FLOW_REPLACE];
  if (flow & DCB_FR_AUTO_TRANSMIT) t.c_iflag |= IXON;
  if (flow & DCB_FR_AUTO_RECEIVE) t.c_iflag |= IXOFF;
  t.c_cc[VSTART] = p.dcb[DCB_XON_CHAR];
  t.c_cc[VSTOP] = p.dcb[DCB_XOFF_CHAR];
  bool hardware = (p.dcb[DCB_HANDSHAKE] & DCB_HS_CTS_OUT) != 0 ||
                  (flow & DCB_FR_RTS_MASK) == DCB_FR_RTS_HANDSHAKE ||
                  (p.dcb[DCB_HANDSHAKE] & DCB_HS_DTR_MASK) == DCB_HS_DTR_HANDSHAKE;
  if (hardware)
    t.c_cflag |= CRTSCTS;
  else
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);

  if (speed_t code = SpeedCodeOf(p.bitRate); code != B0) {
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
  }
  if (tcsetattr(p.fd, TCSANOW, &t) != 0 && !PtyKeptItsLine(p, t)) return Errno();
  return 0;
}

// DTR and RTS as the device control block's modes say. A pseudo-terminal has no modem lines and
// refuses; that is no failure of the port.
void ApplyModemLines(TtyPort& p) {
  int raise = 0;
  int lower = 0;
  uint8_t dtr = p.dcb[DCB_HANDSHAKE] & DCB_HS_DTR_MASK;
  uint8_t rts = p.dcb[DCB_FLOW_REPLACE] & DCB_FR_RTS_MASK;
  if (dtr == DCB_HS_DTR_ON) raise |= TIOCM_DTR;
  if (dtr == DCB_HS_DTR_OFF) lower |= TIOCM_DTR;
  if (rts == DCB_FR_RTS_ON) raise |= TIOCM_RTS;
  if (rts == DCB_FR_RTS_OFF) lower |= TIOCM_RTS;
  if (raise != 0) (void)!ioctl(p.fd, TIOCMBIS, &raise);
  if (lower != 0) (void)!ioctl(p.fd, TIOCMBIC, &lower);
}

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
    return Errno();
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
  (void)WaitEnd(until);  // what is due already goes out first
  int64_t start = PlatNowNs();
  uint16_t rc = Refill(p, p.waitFd);
  // A failure, or nothing well before the read's own time: a hung-up or failed device, which
  // answers at once. The wait must last all the same.
  if (rc != 0 || (p.rx.head == p.rx.tail && PlatNowNs() - start < kWaitingReadNs / 2))
    SleepUntil(until);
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
        if (p.silentSleep && HungUp(p)) {
          rc = EIO;
          SleepUntil(std::max(until, now + kHungUpSleepNs));
        } else if (reading) {
          rc = SleepReading(p, until);
        } else if (WaitFor(p.fd, POLLIN, until) != 0) {
          rc = Refill(p, p.fd);
          // A hung-up or failed device polls ready at once; the wait must last all the same.
          if (p.rx.head == p.rx.tail) SleepUntil(until);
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

uint16_t TtyRead(void* self, uint8_t* buffer, uint16_t length, uint16_t* count) {
  TtyPort& p = *static_cast<TtyPort*>(self);
  *count = 0;
  if ((p.dcb[DCB_TIMEOUTS] & DCB_TO_READ_MASK) == DCB_TO_READ_NO_WAIT)
    return ReadNoWait(p, buffer, length, count);
  // The waiting read modes: wait up to the read time-out for the first byte.
  int64_t deadline = PlatNowNs() + Get16(p.dcb + DCB_READ_TIMEOUT) * 10'000'000LL;
  for (;;) {
    if (p.givenBack) {  // nothing will come: the wait lasts all the same
      SleepUntil(deadline);
      return EIO;
    }
    if (uint16_t rc = Refill(p, p.fd); rc != 0) return rc;
    if (uint16_t n = PlatTakeQueued(p.rx, buffer, length); n > 0) {
      *count = n;
      return 0;
    }
    if (PlatNowNs() >= deadline || WaitFor(p.fd, POLLIN, deadline) == 0) return 0;
    (void)HungUp(p);  // it polls ready for ever: the next pass sleeps the wait out
  }
}

int64_t WriteTimeoutNs(const TtyPort& p) {
  if (p.dcb[DCB_TIMEOUTS] & DCB_TO_WRITE_INFINITE) return INT64_MAX / 4;
  int64_t hundredths = std::max<int64_t>(Get16(p.dcb + DCB_WRITE_TIMEOUT), 1);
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
        if (errno != EINTR) return Errno();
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
    SleepUntil(now + std::clamp<int64_t>(lineTime, 1'000'000, kDrainNapNs));
  }
}

// A failed write ends the program's use of the port: it holds from then on and never touches the
// port again. A terminal that has hung up for good is given back (see HungUp) if no wait has seen
// it yet. A terminal that is still there (a write that timed out on a held XOFF) stays held, as
// the program's own, and closing it would drop the modem lines under the peer.
uint16_t WriteFailed(TtyPort& p, uint16_t rc) {
  (void)HungUp(p);
  return rc;
}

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
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return WriteFailed(p, Errno());
    if (PlatNowNs() >= deadline) return WriteFailed(p, ETIMEDOUT);
    WaitFor(p.fd, POLLOUT, deadline);
  }
  uint16_t rc = p.pty ? 0 : Drain(p, timeout);
  if (rc != 0) return WriteFailed(p, rc);
  // A wait for the reply starts now that the bytes are out, and the reply cannot be there yet:
  // the wait's first look is the free one, and the next sleeps until the reply comes.
  p.rx.freshWait = true;
  p.quiet = true;
  return rc;
}

void ModemControl(TtyPort& p, const uint8_t* masks) {
  int raise = 0;
  int lower = 0;
  if (masks[0] & MODEM_DTR) raise |= TIOCM_DTR;
  if (masks[0] & MODEM_RTS) raise |= TIOCM_RTS;
  if (!(masks[1] & MODEM_DTR)) lower |= TIOCM_DTR;
  if (!(masks[1] & MODEM_RTS)) lower |= TIOCM_RTS;
  if (raise != 0) (void)!ioctl(p.fd, TIOCMBIS, &raise);
  if (lower != 0) (void)!ioctl(p.fd, TIOCMBIC, &lower);
}

uint16_t TtyIoctl(void* self, void* data, void* parameter, uint16_t function, uint16_t category) {
  TtyPort& p = *static_cast<TtyPort*>(self);
  if (p.givenBack) return EIO;
  auto* in = static_cast<uint8_t*>(parameter);
  auto* out = static_cast<uint8_t*>(data);
  if (category == IOCTL_CAT_SERIAL) {
    switch (function) {
      case IOCTL_SET_BIT_RATE: {
        uint16_t rate = Get16(in);
        if (SpeedCodeOf(rate) == B0) return EINVAL;
        uint32_t before = p.bitRate;
        SetBitRate(p, rate);
        uint16_t rc = ApplyTermios(p);
        if (rc != 0) SetBitRate(p, before);
        return rc;
      }
      case IOCTL_SET_LINE_CONTROL:
        if (in[LC_DATA_BITS] < 5 || in[LC_DATA_BITS] > 8 || in[LC_PARITY] > PARITY_SPACE ||
            in[LC_STOP_BITS] > STOP_BITS_TWO)
          return EINVAL;
        std::memcpy(p.lineControl, in, LC_SIZE);
        return ApplyTermios(p);
      case IOCTL_SET_MODEM_CONTROL:
        ModemControl(p, in);
        Put16(out, 0);
        return 0;
      case IOCTL_SET_DCB: {
        std::memcpy(p.dcb, in, DCB_SIZE);
        p.rx.stripNul = (p.dcb[DCB_FLOW_REPLACE] & DCB_FR_NUL_STRIP) != 0;
        uint16_t rc = ApplyTermios(p);
        ApplyModemLines(p);
        return rc;
      }
      case IOCTL_GET_LINE_CONTROL:
        std::memcpy(out, p.lineControl, LC_SIZE);
        return 0;
      case IOCTL_GET_DCB:
        std::memcpy(out, p.dcb, DCB_SIZE);
        return 0;
      default:
        return EINVAL;
    }
  }
  if (category == IOCTL_CAT_GENERAL && (function == IOCTL_FLUSH_INPUT ||
                                        function == IOCTL_FLUSH_OUTPUT)) {
    if (function == IOCTL_FLUSH_INPUT) {
      p.rx.head = p.rx.tail = 0;
      return tcflush(p.fd, TCIFLUSH) == 0 ? 0 : Errno();
    }
    return tcflush(p.fd, TCOFLUSH) == 0 ? 0 : Errno();
  }
  return EINVAL;
}

int TtyWakeFd(void* self) {
  TtyPort& p = *static_cast<TtyPort*>(self);
  if (p.rx.head != p.rx.tail) return PLAT_WAKE_NOW;
  if (p.givenBack) return PLAT_WAKE_NEVER;
  pollfd pfd{p.fd, POLLIN, 0};
  if (poll(&pfd, 1, 0) <= 0) return p.fd;
  if (!PollsHungUp(pfd.revents)) return PLAT_WAKE_NOW;
  return GoneForGood(p) ? PLAT_WAKE_NEVER : PLAT_WAKE_LATER;
}

void TtyClose(void* self) {
  TtyPort& p = *static_cast<TtyPort*>(self);
  CloseDescriptors(p, IndexOf(p));
  p = TtyPort{};
}

uint16_t TtyOpenDevice(void*) { return 0; }

// The records as the device stands when it is opened, read back from termios.
void ReadBackSettings(TtyPort& p, const termios& t) {
  static constexpr uint8_t kBits[] = {5, 6, 7, 8};
  tcflag_t size = t.c_cflag & CSIZE;
  p.lineControl[LC_DATA_BITS] =
      size == CS5 ? kBits[0] : size == CS6 ? kBits[1] : size == CS7 ? kBits[2] : kBits[3];
  uint8_t parity = PARITY_NONE;
  if (t.c_cflag & PARENB) {
    bool odd = (t.c_cflag & PARODD) != 0;
    if (t.c_cflag & CMSPAR)
      parity = odd ? PARITY_MARK : PARITY_SPACE;
    else
      parity = odd ? PARITY_ODD : PARITY_EVEN;
  }
  p.lineControl[LC_PARITY] = parity;
  p.lineControl[LC_STOP_BITS] = (t.c_cflag & CSTOPB) ? STOP_BITS_TWO : STOP_BITS_ONE;
  p.lineControl[LC_TRANSMIT_BREAK] = 0;

  bool hardware = (t.c_cflag & CRTSCTS) != 0;
  Put16(p.dcb + DCB_WRITE_TIMEOUT, 6000);
  Put16(p.dcb + DCB_READ_TIMEOUT, 100);
  p.dcb[DCB_HANDSHAKE] = static_cast<uint8_t>(DCB_HS_DTR_ON | (hardware ? DCB_HS_CTS_OUT : 0));
  p.dcb[DCB_FLOW_REPLACE] = static_cast<uint8_t>(
      (hardware ? DCB_FR_RTS_HANDSHAKE : DCB_FR_RTS_ON) |
      ((t.c_iflag & IXON) ? DCB_FR_AUTO_TRANSMIT : 0) |
      ((t.c_iflag & IXOFF) ? DCB_FR_AUTO_RECEIVE : 0));
  p.rx.stripNul = false;
  p.dcb[DCB_TIMEOUTS] = DCB_TO_READ_WAIT;  // waiting reads until someone asks for no-wait
  p.dcb[DCB_ERROR_CHAR] = 0;
  p.dcb[DCB_BREAK_CHAR] = 0;
  p.dcb[DCB_XON_CHAR] = t.c_cc[VSTART];
  p.dcb[DCB_XOFF_CHAR] = t.c_cc[VSTOP];
  SetBitRate(p, RateOf(cfgetospeed(&t)));
}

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

// Linux numbers the slaves of its pseudo-terminal pairs from major 136 (eight majors' worth).
bool IsPtySlave(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned m = major(st.st_rdev);
  return m >= 136 && m < 144;
}

}  // namespace

const PlatDevice kTtyDevice = {TtyOpenDevice, TtyClose, TtyRead, TtyWrite, TtyIoctl, TtyWakeFd};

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

uint16_t TtyOpen(int number, const char* path, void** self, PlatReceiveQueue** queue) {
  TtyPort& p = ports[number - 1];
  if (p.fd >= 0 || p.givenBack) return EBUSY;
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Errno();
  const int index = number - 1;
  auto fail = [fd, index](uint16_t code) {
    heldFd[index] = -1;
    close(fd);  // the lock goes with the descriptor; the exclusive mode is not set yet
    return code;
  };
  if (!isatty(fd)) return fail(ENOTTY);
  // Exclusive use. TIOCEXCL keeps out other opens but not root's; the lock keeps out every
  // program that honours it, root included, and goes away with the descriptor.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : Errno());
  heldFd[index] = fd;  // the port is ours from here on: what the handler gives back
  termios t{};
  if (tcgetattr(fd, &t) != 0) return fail(Errno());
  int waitFd = OpenWaiting(path, fd);  // before TIOCEXCL, which would refuse it
  heldWaitFd[index] = waitFd;
  (void)!ioctl(fd, TIOCEXCL);

  p = TtyPort{};
  p.fd = fd;
  p.waitFd = waitFd;
  p.pty = IsPtySlave(fd);
  ReadBackSettings(p, t);
  if (uint16_t rc = ApplyTermios(p); rc != 0) {
    CloseDescriptors(p, static_cast<size_t>(index));
    p = TtyPort{};
    return rc;
  }
  *self = &p;
  *queue = &p.rx;
  return 0;
}
