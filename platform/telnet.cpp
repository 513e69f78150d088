// platform/telnet.cpp: the telnet and RFC 2217 reader and writer (see telnet.h).
#include "platform/telnet.h"

#include <cstring>

namespace {

// Our side's options, in TelnetSession::ours, and the server's, in theirs.
constexpr uint8_t kOurOptions[] = {TELNET_OPT_BINARY, TELNET_OPT_SGA, TELNET_OPT_COM_PORT};
// A position in either table is also the index into the session's `ours` or `theirs`, so a new
// option here needs a larger array there, and a changed order changes what each entry means.
constexpr uint8_t kTheirOptions[] = {TELNET_OPT_BINARY, TELNET_OPT_SGA};

template <size_t N>
int IndexOf(const uint8_t (&options)[N], uint8_t option) {
  for (size_t i = 0; i < N; ++i)
    if (options[i] == option) return static_cast<int>(i);
  return -1;
}

void Queue(TelnetSession& s, uint8_t verb, uint8_t option) {
  // All three bytes or none go in, so the queue never holds part of a command.
  if (s.outLength + 3 > TelnetSession::kOutSize) return;  // the reader keeps room for this
  s.out[s.outLength++] = TELNET_IAC;
  s.out[s.outLength++] = verb;
  s.out[s.outLength++] = option;
}

// The server's WILL or WONT (`enable`) for `option`, or its DO or DONT (`onOurSide`): RFC 1143's
// answer, which never answers an answer, so two ends cannot loop.
void Negotiate(TelnetSession& s, uint8_t option, bool enable, bool onOurSide) {
  int i = onOurSide ? IndexOf(kOurOptions, option) : IndexOf(kTheirOptions, option);
  const uint8_t yes = onOurSide ? TELNET_WILL : TELNET_DO;
  const uint8_t no = onOurSide ? TELNET_WONT : TELNET_DONT;
  if (i < 0) {  // not an option we take (ECHO among them): refuse an offer, ignore a refusal
    if (enable) Queue(s, no, option);
    return;
  }
  TelnetSession::Q& q = onOurSide ? s.ours[i] : s.theirs[i];
  if (enable) {
    // After TelnetBegin the state is kWantYes, so a WILL or DO that arrives then is the answer to
    // our own request and gets no reply. Only from kNo is it the other end's request, which needs
    // one.
    if (q == TelnetSession::kNo) Queue(s, yes, option);  // wanted: agree
    q = TelnetSession::kYes;
  } else {
    // A refusal of our request moves kWantYes to kNo in silence; only an option that was in force
    // has its end acknowledged.
    if (q == TelnetSession::kYes) Queue(s, no, option);
    q = TelnetSession::kNo;
  }
}

void Subnegotiation(TelnetSession& s) {
  if (s.subTooLong || s.subLength < 2 || s.sub[0] != TELNET_OPT_COM_PORT) return;
  uint8_t command = s.sub[1];
  // Suspend and resume arrive as 108 and 109 with no value, so they are handled before the check
  // for a third byte.
  if (command == CPO_SERVER + CPO_FLOWCONTROL_SUSPEND) s.suspended = true;
  if (command == CPO_SERVER + CPO_FLOWCONTROL_RESUME) s.suspended = false;
  // Below 100 the subtraction that follows would wrap round to some other command number.
  if (command < CPO_SERVER || s.subLength < 3) return;
  TelnetSlot slot = TelnetSlotOf(static_cast<uint8_t>(command - CPO_SERVER), s.sub[2]);
  if (slot == TELNET_NO_SLOT) return;
  TelnetAnswer& a = s.answers[slot];
  // Option and command are not counted: a bit rate answer of 6 bytes leaves 4, and a longer value
  // is cut to its first 4.
  a.length =
      static_cast<uint8_t>(s.subLength - 2 > sizeof a.value ? sizeof a.value : s.subLength - 2);
  std::memcpy(a.value, s.sub + 2, a.length);
  ++a.count;
}

}  // namespace

TelnetSlot TelnetSlotOf(uint8_t command, uint8_t value) {
  switch (command) {
    case CPO_SET_BAUDRATE:
      return TELNET_SLOT_BAUDRATE;
    case CPO_SET_DATASIZE:
      return TELNET_SLOT_DATASIZE;
    case CPO_SET_PARITY:
      return TELNET_SLOT_PARITY;
    case CPO_SET_STOPSIZE:
      return TELNET_SLOT_STOPSIZE;
    case CPO_SET_CONTROL:
      // One command carries several settings, told apart by value: 0 to 3 have the flow slot,
      // while 8 (DTR on) has none.
      return value <= CPO_FLOW_HARDWARE ? TELNET_SLOT_FLOW : TELNET_NO_SLOT;
    case CPO_PURGE_DATA:
      return (value & CPO_PURGE_RECEIVE) != 0 ? TELNET_SLOT_PURGE_RECEIVE : TELNET_NO_SLOT;
    default:
      return TELNET_NO_SLOT;
  }
}

void TelnetBegin(TelnetSession& s) {
  s = TelnetSession{};
  for (auto& q : s.ours) q = TelnetSession::kWantYes;
  for (auto& q : s.theirs) q = TelnetSession::kWantYes;
  for (uint8_t option : kOurOptions) Queue(s, TELNET_WILL, option);
  for (uint8_t option : kTheirOptions) Queue(s, TELNET_DO, option);
}

// A refused option counts as answered, so true does not mean that the server agreed; TelnetUsable
// tells that. It is also true of a session that TelnetBegin has not started, where every state is
// kNo.
bool TelnetNegotiated(const TelnetSession& s) {
  for (auto q : s.ours)
    if (q == TelnetSession::kWantYes || q == TelnetSession::kWantNo) return false;
  for (auto q : s.theirs)
    if (q == TelnetSession::kWantYes || q == TelnetSession::kWantNo) return false;
  return true;
}

// SUPPRESS-GO-AHEAD may be refused without harm to the result. The indexes need no check because
// these options are in the tables.
bool TelnetUsable(const TelnetSession& s) {
  return s.ours[IndexOf(kOurOptions, TELNET_OPT_BINARY)] == TelnetSession::kYes &&
         s.ours[IndexOf(kOurOptions, TELNET_OPT_COM_PORT)] == TelnetSession::kYes &&
         s.theirs[IndexOf(kTheirOptions, TELNET_OPT_BINARY)] == TelnetSession::kYes;
}

// The state lives in the session, so a command may be split between calls at any byte. The input
// 41 FF FF 42 gives the data 41 FF 42, with 4 bytes consumed.
size_t TelnetReceive(TelnetSession& s, const uint8_t* in, size_t length, uint8_t* data, size_t room,
                     size_t* consumed) {
  size_t i = 0;
  size_t n = 0;
  // Room is checked before a byte is taken, as one byte yields at most one data byte or one reply.
  // With 4094 bytes queued nothing is read until TelnetSent makes room.
  while (i < length && n < room &&
         s.outLength + TelnetSession::kReplyRoom <= TelnetSession::kOutSize) {
    uint8_t b = in[i++];
    switch (s.state) {
      case TelnetSession::kData:
        if (b == TELNET_IAC)
          s.state = TelnetSession::kIac;
        else
          data[n++] = b;
        break;
      case TelnetSession::kIac:
        s.state = TelnetSession::kData;
        if (b == TELNET_IAC)
          data[n++] = b;
        else if (b == TELNET_WILL)
          s.state = TelnetSession::kWill;
        else if (b == TELNET_WONT)
          s.state = TelnetSession::kWont;
        else if (b == TELNET_DO)
          s.state = TelnetSession::kDo;
        else if (b == TELNET_DONT)
          s.state = TelnetSession::kDont;
        else if (b == TELNET_SB) {
          s.state = TelnetSession::kSub;
          s.subLength = 0;
          s.subTooLong = false;
        }
        // NOP, GA, AYT and the other commands carry nothing a serial line needs.
        break;
      case TelnetSession::kWill:
      case TelnetSession::kWont:
        // The state still tells WILL from WONT here, so it is reset only after the call.
        Negotiate(s, b, s.state == TelnetSession::kWill, false);
        s.state = TelnetSession::kData;
        break;
      case TelnetSession::kDo:
      case TelnetSession::kDont:
        Negotiate(s, b, s.state == TelnetSession::kDo, true);
        s.state = TelnetSession::kData;
        break;
      case TelnetSession::kSub:
        if (b == TELNET_IAC) {
          s.state = TelnetSession::kSubIac;
        } else if (s.subLength < TelnetSession::kSubSize) {
          s.sub[s.subLength++] = b;
        } else {
          // The rest is read and thrown away up to the closing SE; the flag keeps the truncated
          // start from passing for an answer.
          s.subTooLong = true;
        }
        break;
      case TelnetSession::kSubIac:
        if (b == TELNET_IAC) {  // a doubled 0xFF inside the subnegotiation
          s.state = TelnetSession::kSub;
          if (s.subLength < TelnetSession::kSubSize)
            s.sub[s.subLength++] = b;
          else
            s.subTooLong = true;
          break;
        }
        if (b == TELNET_SE) {
          s.state = TelnetSession::kData;
          Subnegotiation(s);
          *consumed = i;
          return n;
        }
        // Any other command ends a subnegotiation that was never closed: it is dropped, and
        // the command read as one.
        s.state = TelnetSession::kIac;
        // Stepping back makes the next pass read this byte again as a command: after IAC WILL
        // inside a subnegotiation, WILL is then handled in kIac.
        --i;
        break;
    }
  }
  *consumed = i;
  return n;
}

size_t TelnetEscape(const uint8_t* in, size_t length, uint8_t* out, size_t room, size_t* consumed) {
  size_t i = 0;
  size_t n = 0;
  for (; i < length; ++i) {
    // A doubled byte is never split: FF 41 with room for 2 writes FF FF and consumes 1.
    size_t need = in[i] == TELNET_IAC ? 2 : 1;
    if (n + need > room) break;
    out[n++] = in[i];
    if (need == 2) out[n++] = TELNET_IAC;
  }
  *consumed = i;
  return n;
}

bool TelnetRequest(TelnetSession& s, uint8_t command, const uint8_t* value, size_t length) {
  // Four bytes of header, up to four value bytes that may each double, and IAC SE: 14 at most, so
  // the escape below always fits.
  uint8_t frame[4 + 2 * 4 + 2];
  if (length > 4) return false;
  size_t n = 0;
  frame[n++] = TELNET_IAC;
  frame[n++] = TELNET_SB;
  frame[n++] = TELNET_OPT_COM_PORT;
  frame[n++] = command;
  size_t used = 0;
  n += TelnetEscape(value, length, frame + n, sizeof frame - n, &used);
  frame[n++] = TELNET_IAC;
  frame[n++] = TELNET_SE;
  // The frame is built aside first, so a full queue is left untouched.
  if (s.outLength + n > TelnetSession::kOutSize) return false;
  std::memcpy(s.out + s.outLength, frame, n);
  s.outLength += n;
  return true;
}

void TelnetSent(TelnetSession& s, size_t count) {
  if (count >= s.outLength) {
    s.outLength = 0;
    return;
  }
  // The two ranges can overlap, which memcpy does not allow.
  std::memmove(s.out, s.out + count, s.outLength - count);
  s.outLength -= count;
}
