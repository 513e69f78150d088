// platform/telnet.h: the telnet and RFC 2217 (COM-PORT-OPTION) side of a network serial port, as
// a reader and a writer of bytes with no socket in it: the socket device (net.cpp) hands it what
// the server sent and sends what it queues, and the fuzz target and the unit tests drive it
// directly.
//
// Contract:
// - TelnetReceive undoubles IAC in the data, answers the server's option requests as telnet
//   requires (RFC 854, without loops: RFC 1143's states), takes BINARY both ways and
//   SUPPRESS-GO-AHEAD, COM-PORT-OPTION on our side, refuses ECHO and everything else, and keeps
//   the server's answers to the line settings for the device to check. No input makes it write
//   outside its records or keep more than its fixed buffers: an overlong subnegotiation is
//   dropped whole, one that never ends swallows what follows, as telnet would have it.
// - Everything to send (replies, requests) is queued in `out`, in order; the caller sends it and
//   drops what went with TelnetSent. A reader that has no room for the worst reply stops early.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t TELNET_IAC = 255;
inline constexpr uint8_t TELNET_DONT = 254;
inline constexpr uint8_t TELNET_DO = 253;
inline constexpr uint8_t TELNET_WONT = 252;
inline constexpr uint8_t TELNET_WILL = 251;
inline constexpr uint8_t TELNET_SB = 250;
inline constexpr uint8_t TELNET_SE = 240;

inline constexpr uint8_t TELNET_OPT_BINARY = 0;
inline constexpr uint8_t TELNET_OPT_ECHO = 1;
inline constexpr uint8_t TELNET_OPT_SGA = 3;
inline constexpr uint8_t TELNET_OPT_COM_PORT = 44;

// COM-PORT-OPTION commands from the client; the server's answer to each is the command + 100.
inline constexpr uint8_t CPO_SET_BAUDRATE = 1;
inline constexpr uint8_t CPO_SET_DATASIZE = 2;
inline constexpr uint8_t CPO_SET_PARITY = 3;
inline constexpr uint8_t CPO_SET_STOPSIZE = 4;
inline constexpr uint8_t CPO_SET_CONTROL = 5;
inline constexpr uint8_t CPO_FLOWCONTROL_SUSPEND = 8;
inline constexpr uint8_t CPO_FLOWCONTROL_RESUME = 9;
inline constexpr uint8_t CPO_SET_LINESTATE_MASK = 10;
inline constexpr uint8_t CPO_SET_MODEMSTATE_MASK = 11;
inline constexpr uint8_t CPO_PURGE_DATA = 12;
inline constexpr uint8_t CPO_SERVER = 100;

// Values of SET-CONTROL (0: ask for the outbound flow control) and PURGE-DATA.
inline constexpr uint8_t CPO_FLOW_NONE = 1;
inline constexpr uint8_t CPO_FLOW_XONXOFF = 2;
inline constexpr uint8_t CPO_FLOW_HARDWARE = 3;
inline constexpr uint8_t CPO_DTR_ON = 8;
inline constexpr uint8_t CPO_DTR_OFF = 9;
inline constexpr uint8_t CPO_RTS_ON = 11;
inline constexpr uint8_t CPO_RTS_OFF = 12;
inline constexpr uint8_t CPO_PURGE_RECEIVE = 1;  // what the server has taken from the line
inline constexpr uint8_t CPO_PURGE_TRANSMIT = 2;

// The server's answers that a device request waits for, one slot each. DTR, RTS, break and the
// inbound flow control have none: servers answer them unreliably or never (ser2net on a pty).
enum TelnetSlot : uint8_t {
  TELNET_SLOT_BAUDRATE,
  TELNET_SLOT_DATASIZE,
  TELNET_SLOT_PARITY,
  TELNET_SLOT_STOPSIZE,
  TELNET_SLOT_FLOW,           // SET-CONTROL's outbound flow control, values 0 to 3
  TELNET_SLOT_PURGE_RECEIVE,  // PURGE-DATA 1 or 3
  TELNET_SLOTS,
  TELNET_NO_SLOT = TELNET_SLOTS,
};
// The slot of a COM-PORT-OPTION command (client numbering) with its first value byte.
TelnetSlot TelnetSlotOf(uint8_t command, uint8_t value);

struct TelnetAnswer {
  uint32_t count = 0;  // answers so far: a request waits for it to move
  uint8_t length = 0;
  uint8_t value[4] = {};  // the value as sent: the bit rate big-endian, else one byte
};

struct TelnetSession {
  // An option's state on one side, RFC 1143: no, yes, asked for yes, asked for no.
  enum Q : uint8_t { kNo, kYes, kWantYes, kWantNo };
  enum State : uint8_t { kData, kIac, kWill, kWont, kDo, kDont, kSub, kSubIac };
  static constexpr size_t kSubSize = 16;    // the longest answer kept: option, command, 4 bytes
  static constexpr size_t kOutSize = 4096;  // replies, requests and data not sent yet
  static constexpr size_t kReplyRoom = 3;   // the longest reply one received byte can need

  State state = kData;
  Q ours[3] = {};    // BINARY, SGA, COM-PORT-OPTION on our side (WILL)
  Q theirs[2] = {};  // BINARY, SGA on the server's side (DO)
  uint8_t sub[kSubSize] = {};
  size_t subLength = 0;
  bool subTooLong = false;
  bool suspended = false;  // the server asked us to stop sending (FLOWCONTROL-SUSPEND)
  TelnetAnswer answers[TELNET_SLOTS] = {};
  size_t outLength = 0;
  uint8_t out[kOutSize] = {};
};

// Starts a session: our offers and requests queued (WILL and DO BINARY and SGA, WILL
// COM-PORT-OPTION).
void TelnetBegin(TelnetSession& s);
// Every offer and request of ours has been answered.
bool TelnetNegotiated(const TelnetSession& s);
// The server took what a serial port needs: BINARY both ways and COM-PORT-OPTION.
bool TelnetUsable(const TelnetSession& s);

// Reads up to `length` bytes from the server, placing the data they carry in `data` (room for
// `room`). Returns the data count and stores in `consumed` how much input was read. Stops early
// when `data` is full, when `out` has no room for a reply, and right after each subnegotiation,
// so that data before a server's answer can be told from data after it.
size_t TelnetReceive(TelnetSession& s, const uint8_t* in, size_t length, uint8_t* data, size_t room,
                     size_t* consumed);
// Copies data for the server into `out` (room for `room`) with every 0xFF doubled; returns the
// bytes written and stores in `consumed` how much data they carry.
size_t TelnetEscape(const uint8_t* in, size_t length, uint8_t* out, size_t room, size_t* consumed);
// Queues a COM-PORT-OPTION command with its value; false (nothing queued) without room.
bool TelnetRequest(TelnetSession& s, uint8_t command, const uint8_t* value, size_t length);
// Drops the first `count` queued bytes, which have been sent.
void TelnetSent(TelnetSession& s, size_t count);
