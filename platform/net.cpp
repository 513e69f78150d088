// platform/net.cpp: a COM device on a network serial port: rfc2217://HOST:PORT, a telnet server
// with COM-PORT-OPTION that sets its UART as the device requests say (ser2net, a device server),
// or tcp://HOST:PORT, raw bytes both ways, where the requests change nothing on the far side.
//
// Seen from above it is a terminal: reads never wait but an empty one costs its slice, asleep in
// poll; writes return once the socket's send queue is empty; the line settings are kept here and
// a set succeeds only once the server has confirmed it; the server closing the connection is a
// line that hung up for good. The protocol itself is telnet.cpp's; this file is the socket.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/internal.h"
#include "platform/telnet.h"

namespace {

// How long the open may take to connect, and then to finish the telnet negotiation and learn the
// server's settings; and how long a device request waits for the server's confirmation.
constexpr int64_t kConnectNs = 5'000'000'000LL;
constexpr int64_t kHandshakeNs = 5'000'000'000LL;
constexpr int64_t kAnswerNs = 3'000'000'000LL;
// The read pacing, as on a terminal: an empty read that has to pay for its slice sleeps this many
// slices ahead, waking the moment data comes, and the reads after it are paid for already.
constexpr int64_t kSlicesPerSleep = 256;
constexpr int64_t kCatchUpNs = 2'000'000;
// The longest a read waits in the kernel for the first byte.
constexpr int64_t kWaitingReadNs = 100'000'000;
// A wait that ended with data this recently means the line is busy: the next piece is likely to
// come within microseconds, so a read that waits may hold back standard output for it.
constexpr int64_t kBusyLineNs = 20'000'000;
// A connection the server closed brings nothing more: a wait on it sleeps in steps this long.
constexpr int64_t kGoneSleepNs = 1'000'000'000;
// The drain's naps while the send queue empties: from a loopback's microseconds up to a
// distant server's round trip.
constexpr int64_t kFirstDrainNapNs = 100'000;
constexpr int64_t kLongestDrainNapNs = 10'000'000;

constexpr char kRfc2217[] = "rfc2217://";
constexpr char kTcp[] = "tcp://";

struct NetPort {
  int fd = -1;
  bool telnet = false;  // rfc2217://; else raw tcp://
  bool gone = false;    // the server closed the connection: the socket is closed, the slot kept
  int number = 0;
  uint8_t lineControl[LC_SIZE] = {};
  uint8_t dcb[DCB_SIZE] = {};
  uint8_t dtrSent = 0;  // the SET-CONTROL value last sent for each signal, 0 before any
  uint8_t rtsSent = 0;
  uint32_t bitRate = 0;
  int64_t sliceNs = 0;
  int64_t scheduleNs = 0;  // what the empty reads made so far owe, on the clock
  int64_t paidNs = 0;      // empty reads owing up to here are paid for already
  bool quiet = false;      // the socket had nothing the last time it was asked
  TelnetSession session;   // raw tcp:// uses its output queue alone
  bool shortRead = false;  // the last read of the socket took less than it asked
  bool ackOwed = false;    // data read since our last write or immediate acknowledgement
  bool quickAcks = false;  // the kernel acknowledges at once, asked since our last write
  int64_t dataWokeNs = INT64_MIN / 2;  // when a wait last ended with data
  size_t rawHead = 0;      // bytes read from the socket and not decoded yet
  size_t rawTail = 0;
  uint8_t raw[4096] = {};
  PlatReceiveQueue rx;
};

NetPort ports[kComPorts];

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void SetBitRate(NetPort& p, uint32_t rate) {
  p.bitRate = rate;
  p.sliceNs = PlatReadSlice(rate);
}

void Gone(NetPort& p) {
  if (p.fd >= 0) close(p.fd);
  p.fd = -1;
  p.gone = true;
}

// Sends what the session has queued, as far as the socket takes it now.
void SendQueued(NetPort& p) {
  TelnetSession& s = p.session;
  while (s.outLength > 0 && !p.gone) {
    ssize_t n = send(p.fd, s.out, s.outLength, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      TelnetSent(s, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Gone(p);
      return;
    }
  }
}

enum class Step { kNothing, kProgress, kGone };

// Reads the socket into the (empty) raw buffer: at once (`flags` MSG_DONTWAIT), or waiting in
// the kernel up to the socket's receive time-out, kWaitingReadNs.
Step ReadSocket(NetPort& p, int flags) {
  for (;;) {
    ssize_t n = recv(p.fd, p.raw, sizeof p.raw, flags);
    if (n > 0) {
      p.rawHead = 0;
      p.rawTail = static_cast<size_t>(n);
      p.shortRead = static_cast<size_t>(n) < sizeof p.raw;
      p.ackOwed = true;
      return Step::kProgress;
    }
    if (n < 0 && errno == EINTR && flags != 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Step::kNothing;
    Gone(p);  // closed by the server, or reset
    return Step::kGone;
  }
}

// One step of taking input: decodes what was read already into the queue (or, `drop`, into
// nothing), else reads the socket once. A decode stops after each of the server's answers, so
// that a caller looking at them between steps knows which data came before.
Step TakeStep(NetPort& p, bool drop) {
  if (p.gone) return Step::kGone;
  PlatReceiveQueue& q = p.rx;
  if (q.head == q.tail) q.head = q.tail = 0;
  if (p.rawHead < p.rawTail) {
    uint8_t dropped[PlatReceiveQueue::kSize];
    uint8_t* to = drop ? dropped : q.bytes + q.tail;
    size_t room = drop ? sizeof dropped : PlatReceiveQueue::kSize - q.tail;
    size_t used = 0;
    size_t n = 0;
    if (p.telnet) {
      n = TelnetReceive(p.session, p.raw + p.rawHead, p.rawTail - p.rawHead, to, room, &used);
    } else {
      n = used = std::min(room, p.rawTail - p.rawHead);
      std::memcpy(to, p.raw + p.rawHead, n);
    }
    p.rawHead += used;
    if (!drop && n > 0) {
      // Only what will be handed out starts a wait afresh: NULs that are stripped do not.
      if (!q.freshWait)
        q.freshWait = !q.stripNul || std::any_of(to, to + n, [](uint8_t b) { return b != 0; });
      q.tail += n;
    }
    SendQueued(p);  // the replies the server's requests called for
    return used > 0 ? Step::kProgress : Step::kNothing;
  }
  return ReadSocket(p, MSG_DONTWAIT);
}

// Takes what the socket has into the queue, as far as the queue has room.
uint16_t Refill(NetPort& p) {
  Step step;
  do step = TakeStep(p, false);
  // A read that took less than it asked took all there was: asking again would only fail.
  while (step == Step::kProgress && !(p.rawHead == p.rawTail && p.shortRead));
  p.quiet = p.rx.head == p.rx.tail;
  return step == Step::kGone ? EIO : 0;
}

// Before a wait for more: what came is acknowledged at once. A server whose small writes wait
// for our acknowledgement (Nagle's algorithm, ser2net's default) would otherwise wait out our
// delayed ACK, tens of milliseconds, for each piece of a block. The kernel delays it once our
// replies have made the connection look interactive; asked once, it leaves that mode until we
// next send, and acknowledges each later piece as the read that empties the socket takes it. A
// reply we send carries the acknowledgement itself: only a wait after data pays for this, once
// a reply.
void AcknowledgeNow(NetPort& p) {
  if (!p.ackOwed || p.gone) return;
  p.ackOwed = false;
  if (p.quickAcks) return;
  int one = 1;
  (void)setsockopt(p.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  p.quickAcks = true;
}

// What a wait on the socket should look for: input while there is room to take it, and room to
// send while something is queued.
short WaitEvents(const NetPort& p) {
  short events = 0;
  if (p.rawHead == p.rawTail) events |= POLLIN;
  if (p.session.outLength > 0) events |= POLLOUT;
  return events;
}

// Sleeps until data comes (into the queue) or `until`. Telnet that brings no data (a server's
// notification) does not end the wait.
uint16_t SleepTaking(NetPort& p, int64_t until) {
  AcknowledgeNow(p);
  for (;;) {
    short events = WaitEvents(p);
    // A read that waits in the kernel costs one system call a wake-up where a poll and then a
    // read cost two or three. It cannot break off for held standard output, so with output held
    // it is taken only while the line is busy, where the next piece is due within
    // microseconds; a line that falls silent then leaves what is held up to the read's time-out
    // late, and a wait may overrun by as much, as on a terminal.
    if (events == POLLIN &&
        (PlatOutputDueNs() == INT64_MAX || PlatNowNs() - p.dataWokeNs < kBusyLineNs)) {
      Step step = ReadSocket(p, 0);
      if (step == Step::kGone) {
        PlatSleepUntil(until);
        return EIO;
      }
      if (step == Step::kProgress) {
        uint16_t rc = Refill(p);
        if (p.rx.head != p.rx.tail) {
          p.dataWokeNs = PlatNowNs();
          return 0;
        }
        if (rc != 0) {
          PlatSleepUntil(until);
          return rc;
        }
      }
      if (PlatNowNs() >= until) return 0;
      continue;
    }
    if (events == 0 || PlatWaitFor(p.fd, events, until) == 0) {
      if (events == 0) PlatSleepUntil(until);
      return 0;
    }
    uint16_t rc = Refill(p);
    if (p.rx.head != p.rx.tail) {
      p.dataWokeNs = PlatNowNs();
      return 0;
    }
    if (rc != 0) {  // the server has gone: nothing more will come, and the wait lasts all the same
      PlatSleepUntil(until);
      return rc;
    }
    if (PlatNowNs() >= until) return 0;
  }
}

// Waits until the server has answered in each slot of `slots` (a bit each) past `before`, the
// data that comes meanwhile queued (or dropped, `drop`), and sends what is queued.
uint16_t AwaitAnswers(NetPort& p, const uint32_t* before, unsigned slots, int64_t deadline,
                      bool drop) {
  for (;;) {
    bool all = true;
    for (unsigned i = 0; i < TELNET_SLOTS; ++i)
      if ((slots & (1u << i)) != 0 && p.session.answers[i].count == before[i]) all = false;
    if (all) return 0;
    Step step = TakeStep(p, drop);
    if (step == Step::kGone) return EIO;
    if (step == Step::kProgress) continue;
    SendQueued(p);
    short events = WaitEvents(p);
    if (PlatNowNs() >= deadline) return ETIMEDOUT;
    if (events == 0)
      PlatSleepUntil(deadline);  // the queue is full: the answer cannot be read in time
    else
      (void)PlatWaitFor(p.fd, events, deadline);
  }
}

// COM-PORT-OPTION requests, sent together; Confirm waits for the server's answers, each of which
// must carry the value asked for (or, for a value of 0, which asks, any value), with `drop` the
// data that comes before them thrown away.
struct Request {
  uint8_t command;
  uint8_t value[4];
  uint8_t length;
};

uint16_t Confirm(NetPort& p, const Request* requests, size_t count, int64_t deadline,
                 bool drop = false) {
  uint32_t before[TELNET_SLOTS];
  for (unsigned i = 0; i < TELNET_SLOTS; ++i) before[i] = p.session.answers[i].count;
  unsigned slots = 0;
  for (size_t i = 0; i < count; ++i) {
    const Request& r = requests[i];
    if (!TelnetRequest(p.session, r.command, r.value, r.length)) return ENOBUFS;
    slots |= 1u << TelnetSlotOf(r.command, r.value[0]);
  }
  if (uint16_t rc = AwaitAnswers(p, before, slots, deadline, drop); rc != 0) return rc;
  for (size_t i = 0; i < count; ++i) {
    const Request& r = requests[i];
    const TelnetAnswer& a = p.session.answers[TelnetSlotOf(r.command, r.value[0])];
    bool asks = std::all_of(r.value, r.value + r.length, [](uint8_t b) { return b == 0; });
    if (!asks && (a.length != r.length || std::memcmp(a.value, r.value, r.length) != 0))
      return EINVAL;  // the server set something else: refused, as a terminal refuses
  }
  return 0;
}

Request BitRateRequest(uint32_t rate) {
  return {CPO_SET_BAUDRATE,
          {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
           static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)},
          4};
}

// The records' values as COM-PORT-OPTION has them, and back.
uint8_t ParityValue(uint8_t parity) { return static_cast<uint8_t>(parity + 1); }
uint8_t StopSizeValue(uint8_t code) {
  return code == STOP_BITS_ONE ? 1 : code == STOP_BITS_ONE_AND_A_HALF ? 3 : 2;
}
uint8_t StopCodeOf(uint8_t value) {
  return value == 1 ? STOP_BITS_ONE : value == 3 ? STOP_BITS_ONE_AND_A_HALF : STOP_BITS_TWO;
}

bool Hardware(const uint8_t* dcb) {
  return (dcb[DCB_HANDSHAKE] & DCB_HS_CTS_OUT) != 0 ||
         (dcb[DCB_FLOW_REPLACE] & DCB_FR_RTS_MASK) == DCB_FR_RTS_HANDSHAKE ||
         (dcb[DCB_HANDSHAKE] & DCB_HS_DTR_MASK) == DCB_HS_DTR_HANDSHAKE;
}

// The server's UART has one flow control for both directions, which SET-CONTROL's outbound
// values choose (its inbound ones are answered unreliably by servers).
uint8_t FlowValue(const uint8_t* dcb) {
  if (Hardware(dcb)) return CPO_FLOW_HARDWARE;
  if (dcb[DCB_FLOW_REPLACE] & (DCB_FR_AUTO_TRANSMIT | DCB_FR_AUTO_RECEIVE)) return CPO_FLOW_XONXOFF;
  return CPO_FLOW_NONE;
}

// DTR and RTS as `dtrOn` and `rtsOn` (-1: as they are), sent when they change. Not waited for:
// servers without modem lines (ser2net on a pty) never answer.
void SendModemLines(NetPort& p, int dtrOn, int rtsOn) {
  if (!p.telnet) return;
  uint8_t dtr = dtrOn < 0 ? p.dtrSent : dtrOn ? CPO_DTR_ON : CPO_DTR_OFF;
  uint8_t rts = rtsOn < 0 ? p.rtsSent : rtsOn ? CPO_RTS_ON : CPO_RTS_OFF;
  if (dtr != 0 && dtr != p.dtrSent && TelnetRequest(p.session, CPO_SET_CONTROL, &dtr, 1))
    p.dtrSent = dtr;
  if (rts != 0 && rts != p.rtsSent && TelnetRequest(p.session, CPO_SET_CONTROL, &rts, 1))
    p.rtsSent = rts;
  SendQueued(p);
}

int Mode(uint8_t bits, uint8_t on, uint8_t off) { return bits == on ? 1 : bits == off ? 0 : -1; }

// Any rate goes to the server as it is, 32 bits wide: the server knows which its UART makes.
uint16_t SetLineRate(NetPort& p, uint32_t rate) {
  if (rate == 0) return EINVAL;
  if (p.telnet) {
    Request r = BitRateRequest(rate);
    if (uint16_t rc = Confirm(p, &r, 1, PlatNowNs() + kAnswerNs); rc != 0) return rc;
  }
  SetBitRate(p, rate);
  return 0;
}

uint16_t SetLineControl(NetPort& p, const uint8_t* in) {
  if (in[LC_DATA_BITS] < 5 || in[LC_DATA_BITS] > 8 || in[LC_PARITY] > PARITY_SPACE ||
      in[LC_STOP_BITS] > STOP_BITS_TWO)
    return EINVAL;
  if (p.telnet) {
    Request r[3];
    size_t n = 0;
    if (in[LC_DATA_BITS] != p.lineControl[LC_DATA_BITS])
      r[n++] = {CPO_SET_DATASIZE, {in[LC_DATA_BITS]}, 1};
    if (in[LC_PARITY] != p.lineControl[LC_PARITY])
      r[n++] = {CPO_SET_PARITY, {ParityValue(in[LC_PARITY])}, 1};
    if (in[LC_STOP_BITS] != p.lineControl[LC_STOP_BITS])
      r[n++] = {CPO_SET_STOPSIZE, {StopSizeValue(in[LC_STOP_BITS])}, 1};
    if (uint16_t rc = Confirm(p, r, n, PlatNowNs() + kAnswerNs); rc != 0) return rc;
  }
  std::memcpy(p.lineControl, in, LC_SIZE);
  return 0;
}

uint16_t SetDcb(NetPort& p, const uint8_t* in) {
  if (p.telnet && FlowValue(in) != FlowValue(p.dcb)) {
    Request r{CPO_SET_CONTROL, {FlowValue(in)}, 1};
    if (uint16_t rc = Confirm(p, &r, 1, PlatNowNs() + kAnswerNs); rc != 0) return rc;
  }
  std::memcpy(p.dcb, in, DCB_SIZE);
  p.rx.stripNul = (p.dcb[DCB_FLOW_REPLACE] & DCB_FR_NUL_STRIP) != 0;
  SendModemLines(p, Mode(p.dcb[DCB_HANDSHAKE] & DCB_HS_DTR_MASK, DCB_HS_DTR_ON, DCB_HS_DTR_OFF),
                 Mode(p.dcb[DCB_FLOW_REPLACE] & DCB_FR_RTS_MASK, DCB_FR_RTS_ON, DCB_FR_RTS_OFF));
  return 0;
}

// Received bytes not yet read are discarded: the queue, the socket's, and, asked to purge them,
// what the server still holds; everything before its answer was on its way already.
uint16_t FlushInput(NetPort& p) {
  p.rx.head = p.rx.tail = 0;
  if (!p.telnet) {
    p.rawHead = p.rawTail;
    while (TakeStep(p, true) == Step::kProgress) {
    }
    return p.gone ? EIO : 0;
  }
  Request r{CPO_PURGE_DATA, {CPO_PURGE_RECEIVE}, 1};
  return Confirm(p, &r, 1, PlatNowNs() + kAnswerNs, true);
}

// ---- The device's calls ----

uint16_t NetReadNoWait(NetPort& p, uint8_t* buffer, uint16_t length, uint16_t* count) {
  uint16_t n = PlatTakeQueued(p.rx, buffer, length);
  uint16_t rc = 0;
  if (n == 0 && !p.quiet) {  // a socket that just gave bytes may well have more
    rc = Refill(p);
    n = PlatTakeQueued(p.rx, buffer, length);
  }
  if (n == 0) {
    // The first empty read of a wait returns at once: a caller that only looks must not sleep
    // because bytes came or went just before.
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
        rc = Refill(p);
      } else {
        int64_t until = p.scheduleNs + kSlicesPerSleep * p.sliceNs;
        if (p.gone) {
          rc = EIO;
          PlatSleepUntil(std::max(until, now + kGoneSleepNs));
        } else {
          rc = SleepTaking(p, until);
        }
        p.paidNs = PlatNowNs();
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

uint16_t NetRead(void* self, uint8_t* buffer, uint16_t length, uint16_t* count) {
  NetPort& p = *static_cast<NetPort*>(self);
  *count = 0;
  if ((p.dcb[DCB_TIMEOUTS] & DCB_TO_READ_MASK) == DCB_TO_READ_NO_WAIT)
    return NetReadNoWait(p, buffer, length, count);
  // The waiting read modes: wait up to the read time-out for the first byte.
  int64_t deadline = PlatNowNs() + Get16(p.dcb + DCB_READ_TIMEOUT) * 10'000'000LL;
  for (;;) {
    uint16_t rc = Refill(p);
    if (uint16_t n = PlatTakeQueued(p.rx, buffer, length); n > 0) {
      *count = n;
      return 0;
    }
    if (rc != 0) {
      PlatSleepUntil(deadline);
      return rc;
    }
    if (PlatNowNs() >= deadline) return 0;
    if (rc = SleepTaking(p, deadline); rc != 0) return rc;
  }
}

int64_t WriteTimeoutNs(const NetPort& p) {
  if (p.dcb[DCB_TIMEOUTS] & DCB_TO_WRITE_INFINITE) return INT64_MAX / 4;
  int64_t hundredths = std::max<int64_t>(Get16(p.dcb + DCB_WRITE_TIMEOUT), 1);
  return static_cast<int64_t>(static_cast<double>(hundredths) * 1e7 * PlatTimeScale());
}

// Waits until every byte has left for the server: the socket's send queue holds none it has not
// sent. Bytes sent and not yet acknowledged do not count: a server's acknowledgement may be held
// back for tens of milliseconds (delayed ACK) when it has nothing to send, which would cost a
// fast transfer most of its speed. A server that stops reading closes its window, the queue
// stops moving, and after the write time-out without progress the write fails as on a stuck line.
uint16_t Drain(NetPort& p, int64_t timeoutNs) {
  int64_t deadline = PlatNowNs() + timeoutNs;
  int64_t nap = kFirstDrainNapNs;
  int last = -1;
  for (;;) {
    int queued = 0;
    if (ioctl(p.fd, SIOCOUTQNSD, &queued) != 0) return static_cast<uint16_t>(errno);
    if (queued <= 0) return 0;
    int64_t now = PlatNowNs();
    if (queued != last) {
      deadline = now + timeoutNs;
      last = queued;
    } else if (now >= deadline) {
      return ETIMEDOUT;
    }
    PlatSleepUntil(now + nap);
    nap = std::min(nap * 2, kLongestDrainNapNs);
  }
}

uint16_t NetWrite(void* self, const uint8_t* buffer, uint16_t length) {
  NetPort& p = *static_cast<NetPort*>(self);
  if (p.gone) return EIO;
  TelnetSession& s = p.session;
  const int64_t timeout = WriteTimeoutNs(p);
  int64_t deadline = PlatNowNs() + timeout;
  while (length > 0 || s.outLength > 0) {
    if (s.suspended) {  // the server asked for a pause: it says when to go on
      if (PlatNowNs() >= deadline) return ETIMEDOUT;
      if (SleepTaking(p, std::min(deadline, PlatNowNs() + kFirstDrainNapNs * 100)) != 0) return EIO;
      continue;
    }
    if (length > 0) {
      size_t room = TelnetSession::kOutSize - s.outLength;
      size_t used = 0;
      if (p.telnet) {
        s.outLength += TelnetEscape(buffer, length, s.out + s.outLength, room, &used);
      } else {
        used = std::min<size_t>(room, length);
        std::memcpy(s.out + s.outLength, buffer, used);
        s.outLength += used;
      }
      buffer += used;
      length = static_cast<uint16_t>(length - used);
    }
    size_t before = s.outLength;
    SendQueued(p);
    if (p.gone) return EIO;
    if (s.outLength < before) {
      deadline = PlatNowNs() + timeout;  // progress
      continue;
    }
    if (PlatNowNs() >= deadline) return ETIMEDOUT;
    (void)PlatWaitFor(p.fd, POLLOUT, deadline);
  }
  if (uint16_t rc = Drain(p, timeout); rc != 0) return rc;
  p.ackOwed = false;  // our bytes carried it, and made the connection look interactive again
  p.quickAcks = false;
  // A wait for the reply starts now that the bytes are out, and the reply cannot be there yet.
  p.rx.freshWait = true;
  p.quiet = true;
  return 0;
}

uint16_t NetIoctl(void* self, void* data, void* parameter, uint16_t function, uint16_t category) {
  NetPort& p = *static_cast<NetPort*>(self);
  if (p.gone) return EIO;
  auto* in = static_cast<uint8_t*>(parameter);
  auto* out = static_cast<uint8_t*>(data);
  if (category == IOCTL_CAT_SERIAL) {
    switch (function) {
      case IOCTL_SET_LINE_CONTROL:
        return SetLineControl(p, in);
      case IOCTL_SET_MODEM_CONTROL: {
        auto state = [&](uint8_t signal) {
          return (in[0] & signal) ? 1 : !(in[1] & signal) ? 0 : -1;
        };
        SendModemLines(p, state(MODEM_DTR), state(MODEM_RTS));
        Put16(out, 0);
        return 0;
      }
      case IOCTL_SET_DCB:
        return SetDcb(p, in);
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
  if (category == IOCTL_CAT_GENERAL && function == IOCTL_FLUSH_INPUT) return FlushInput(p);
  if (category == IOCTL_CAT_GENERAL && function == IOCTL_FLUSH_OUTPUT) {
    // Our writes have drained: only what the server holds for its line is left to discard.
    uint8_t value = CPO_PURGE_TRANSMIT;
    if (p.telnet && TelnetRequest(p.session, CPO_PURGE_DATA, &value, 1)) SendQueued(p);
    return p.gone ? EIO : 0;
  }
  return EINVAL;
}

int NetWakeFd(void* self) {
  NetPort& p = *static_cast<NetPort*>(self);
  if (p.rawHead != p.rawTail) (void)Refill(p);
  if (p.rx.head != p.rx.tail) return PLAT_WAKE_NOW;
  if (p.gone) return PLAT_WAKE_NEVER;
  // Input read and not decoded for want of room to send the replies: poll would say it is there.
  return p.rawHead != p.rawTail ? PLAT_WAKE_LATER : p.fd;
}

void NetClose(void* self) {
  NetPort& p = *static_cast<NetPort*>(self);
  if (p.fd >= 0) close(p.fd);
  p = NetPort{};
}

uint16_t NetOpenDevice(void*) { return 0; }

// ---- Opening ----

// HOST and PORT of `path` after its scheme: a name, an IPv4 address or an IPv6 one in brackets,
// then a port number. False for anything else.
bool SplitAddress(const char* rest, char* host, size_t hostSize, char* port, size_t portSize) {
  const char* colon = nullptr;
  const char* hostStart = rest;
  const char* hostEnd = nullptr;
  if (*rest == '[') {
    hostStart = rest + 1;
    hostEnd = std::strchr(hostStart, ']');
    if (hostEnd == nullptr || hostEnd[1] != ':') return false;
    colon = hostEnd + 1;
  } else {
    colon = std::strrchr(rest, ':');
    if (colon == nullptr || std::memchr(rest, ':', static_cast<size_t>(colon - rest)) != nullptr)
      return false;
    hostEnd = colon;
  }
  size_t hostLength = static_cast<size_t>(hostEnd - hostStart);
  const char* portText = colon + 1;
  size_t portLength = std::strlen(portText);
  if (hostLength == 0 || hostLength >= hostSize || portLength == 0 || portLength >= portSize)
    return false;
  long number = 0;
  for (const char* c = portText; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    number = number * 10 + (*c - '0');
    if (number > 65535) return false;
  }
  if (number == 0) return false;
  std::memcpy(host, hostStart, hostLength);
  host[hostLength] = '\0';
  std::memcpy(port, portText, portLength + 1);
  return true;
}

// Notes why COM`number` at `path` did not open, for standard error.
uint16_t Refuse(int number, const char* path, uint16_t rc, const char* format, const char* a = "",
                const char* b = "") {
  char reason[400];
  std::snprintf(reason, sizeof reason, format, a, b);
  // The system's words (strerror's "Connection refused") as the layer's own lower-case messages.
  if (reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  char line[512];
  std::snprintf(line, sizeof line, "COM%d (%s): %s", number, path, reason);
  PlatNoteReason(line);
  return rc;
}

// Connects to one of the host's addresses before `deadline`; the descriptor, or -1 with errno.
int Connect(const addrinfo* list, int64_t deadline, char* where, size_t whereSize) {
  int error = ECONNREFUSED;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char host[NI_MAXHOST] = "?";
    char service[NI_MAXSERV] = "?";
    (void)getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV);
    std::snprintf(where, whereSize, "%s port %s", host, service);
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return fd;
    error = errno;
    if (error == EINPROGRESS) {
      short revents = PlatWaitFor(fd, POLLOUT, deadline);
      socklen_t size = sizeof error;
      if (revents == 0)
        error = ETIMEDOUT;
      else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        error = errno;
      if (error == 0) return fd;
    }
    close(fd);
    if (error == ETIMEDOUT) break;  // the time is up for every address
  }
  errno = error;
  return -1;
}

// The telnet negotiation, then the server's settings asked for: the records start as the
// server's UART stands, as a terminal's start as termios has them.
uint16_t Handshake(NetPort& p, const char* path) {
  const int64_t deadline = PlatNowNs() + kHandshakeNs;
  TelnetBegin(p.session);
  while (!TelnetNegotiated(p.session)) {
    Step step = TakeStep(p, false);
    if (step == Step::kGone) return EIO;
    if (step == Step::kNothing) {
      SendQueued(p);
      if (PlatNowNs() >= deadline) return ETIMEDOUT;
      (void)PlatWaitFor(p.fd, WaitEvents(p), deadline);
    }
  }
  if (!TelnetUsable(p.session))
    return Refuse(p.number, path, EPROTONOSUPPORT,
                  "the server refused RFC 2217 (COM-PORT-OPTION) or binary transmission; is it "
                  "a raw TCP port? then use tcp://");
  const Request ask[] = {BitRateRequest(0),
                         {CPO_SET_DATASIZE, {0}, 1},
                         {CPO_SET_PARITY, {0}, 1},
                         {CPO_SET_STOPSIZE, {0}, 1},
                         {CPO_SET_CONTROL, {0}, 1}};
  if (uint16_t rc = Confirm(p, ask, std::size(ask), deadline); rc != 0) return rc;
  const TelnetAnswer* a = p.session.answers;
  const uint8_t* rate = a[TELNET_SLOT_BAUDRATE].value;
  SetBitRate(p, static_cast<uint32_t>(rate[0]) << 24 | static_cast<uint32_t>(rate[1]) << 16 |
                    static_cast<uint32_t>(rate[2]) << 8 | rate[3]);
  uint8_t bits = a[TELNET_SLOT_DATASIZE].value[0];
  p.lineControl[LC_DATA_BITS] = bits >= 5 && bits <= 8 ? bits : 8;
  uint8_t parity = a[TELNET_SLOT_PARITY].value[0];
  p.lineControl[LC_PARITY] = parity >= 1 && parity <= 5 ? static_cast<uint8_t>(parity - 1) : 0;
  p.lineControl[LC_STOP_BITS] = StopCodeOf(a[TELNET_SLOT_STOPSIZE].value[0]);
  uint8_t flow = a[TELNET_SLOT_FLOW].value[0];
  if (flow == CPO_FLOW_HARDWARE) {
    p.dcb[DCB_HANDSHAKE] |= DCB_HS_CTS_OUT;
    p.dcb[DCB_FLOW_REPLACE] =
        static_cast<uint8_t>((p.dcb[DCB_FLOW_REPLACE] & ~DCB_FR_RTS_MASK) | DCB_FR_RTS_HANDSHAKE);
  } else if (flow == CPO_FLOW_XONXOFF) {
    p.dcb[DCB_FLOW_REPLACE] |= DCB_FR_AUTO_TRANSMIT | DCB_FR_AUTO_RECEIVE;
  }
  // Line and modem state changes would only wake us: the layer above has no use for them.
  const uint8_t zero = 0;
  (void)TelnetRequest(p.session, CPO_SET_LINESTATE_MASK, &zero, 1);
  (void)TelnetRequest(p.session, CPO_SET_MODEMSTATE_MASK, &zero, 1);
  SendQueued(p);
  return 0;
}

// Why the handshake failed, in words, with what the server said if it said anything.
uint16_t HandshakeFailed(NetPort& p, const char* path, uint16_t rc) {
  if (rc == EPROTONOSUPPORT) return rc;  // noted already
  char said[64] = "";
  size_t n = 0;
  for (size_t i = p.rx.head; i < p.rx.tail && n + 1 < sizeof said; ++i) {
    uint8_t c = p.rx.bytes[i];
    if (c >= 0x20 && c < 0x7F) said[n++] = static_cast<char>(c);
  }
  said[n] = '\0';
  const char* what = rc == ETIMEDOUT ? "the server did not complete the telnet negotiation and "
                                       "the settings query within 5 s"
                     : rc == EINVAL  ? "the server's answers to the settings query do not parse"
                                     : "the server closed the connection";
  if (n == 0) return Refuse(p.number, path, rc, "%s", what);
  return Refuse(p.number, path, rc, "%s (it said \"%s\")", what, said);
}

uint16_t NetSetBitRate(void* self, uint32_t bitsPerSecond) {
  NetPort& p = *static_cast<NetPort*>(self);
  if (p.gone) return EIO;
  return SetLineRate(p, bitsPerSecond);
}

}  // namespace

const PlatDevice kNetDevice = {NetOpenDevice, NetClose,  NetRead,      NetWrite,
                               NetIoctl,      NetWakeFd, NetSetBitRate};

bool NetIsAddress(const char* path) {
  return std::strncmp(path, kRfc2217, sizeof kRfc2217 - 1) == 0 ||
         std::strncmp(path, kTcp, sizeof kTcp - 1) == 0;
}

uint16_t NetOpen(int number, const char* path, void** self, PlatReceiveQueue** queue) {
  NetPort& p = ports[number - 1];
  if (p.fd >= 0 || p.gone) return EBUSY;
  const bool telnet = std::strncmp(path, kRfc2217, sizeof kRfc2217 - 1) == 0;
  const char* rest = path + (telnet ? sizeof kRfc2217 : sizeof kTcp) - 1;
  char host[256];
  char port[8];
  if (!SplitAddress(rest, host, sizeof host, port, sizeof port))
    return Refuse(number, path, EINVAL,
                  "not a network port address: rfc2217://HOST:PORT or tcp://HOST:PORT, with an "
                  "IPv6 address in brackets");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host, port, &hints, &list); rc != 0)
    return Refuse(number, path, EHOSTUNREACH, "cannot find host %s: %s", host, gai_strerror(rc));
  char where[NI_MAXHOST + 16] = "";
  int fd = Connect(list, PlatNowNs() + kConnectNs, where, sizeof where);
  int error = errno;
  freeaddrinfo(list);
  if (fd < 0) {
    const char* what = error == ETIMEDOUT ? "no connection within 5 s" : std::strerror(error);
    return Refuse(number, path, static_cast<uint16_t>(error), "%s (%s)", what, where);
  }
  // Each block and each reply byte is one small write that must go at once.
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Blocking from here on, with a receive time-out, for the reads that wait (SleepTaking); every
  // other call on the socket says MSG_DONTWAIT.
  const timeval waiting{0, static_cast<suseconds_t>(kWaitingReadNs / 1000)};
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &waiting, sizeof waiting) != 0) {
    int failed = errno;
    close(fd);
    return Refuse(number, path, static_cast<uint16_t>(failed), "%s", std::strerror(failed));
  }

  p = NetPort{};
  p.fd = fd;
  p.telnet = telnet;
  p.number = number;
  p.lineControl[LC_DATA_BITS] = 8;
  p.lineControl[LC_PARITY] = PARITY_NONE;
  p.lineControl[LC_STOP_BITS] = STOP_BITS_ONE;
  Put16(p.dcb + DCB_WRITE_TIMEOUT, 6000);
  Put16(p.dcb + DCB_READ_TIMEOUT, 100);
  p.dcb[DCB_HANDSHAKE] = DCB_HS_DTR_ON;
  p.dcb[DCB_FLOW_REPLACE] = DCB_FR_RTS_ON;
  p.dcb[DCB_TIMEOUTS] = DCB_TO_READ_WAIT;  // waiting reads until someone asks for no-wait
  p.dcb[DCB_XON_CHAR] = 0x11;
  p.dcb[DCB_XOFF_CHAR] = 0x13;
  SetBitRate(p, 0);
  if (telnet) {
    if (uint16_t rc = Handshake(p, path); rc != 0) {
      HandshakeFailed(p, path, rc);
      if (p.fd >= 0) close(p.fd);
      p = NetPort{};
      return rc;
    }
  }
  *self = &p;
  *queue = &p.rx;
  return 0;
}
