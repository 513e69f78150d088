// Fuzzes the telnet and RFC 2217 reader with what a hostile server may send: options, answers,
// subnegotiations that never end or outgrow every buffer, IAC at every edge of a read.
//
// The first byte sizes the pieces the stream is read in (1 to 64 bytes), the second the room for
// data (1 to 64 bytes); the rest is the server's stream.
//
// However the stream is cut and however little room there is, the reader must take the same data
// and send the same replies as when it reads the stream a byte at a time with room to spare;
// it must keep its counts within what it was given and its queue within its buffer, never stall
// with room on both sides, and keep no answer longer than its record. The stream's bytes as data,
// escaped, must come back whole with no reply.
#include "platform/telnet.h"

#include <cstring>
#include <string>

#include "tests/fuzz/harness.h"

namespace {

using fuzz::Check;

struct Result {
  std::string data;
  std::string sent;
  TelnetSession session;
};

Result Read(const uint8_t* in, size_t length, size_t piece, size_t room) {
  Result r;
  TelnetBegin(r.session);
  TelnetSession& s = r.session;
  size_t at = 0;
  while (at < length) {
    r.sent.append(reinterpret_cast<const char*>(s.out), s.outLength);
    TelnetSent(s, s.outLength);
    uint8_t data[64];
    size_t consumed = 0;
    size_t n = TelnetReceive(s, in + at, std::min(piece, length - at), data, room, &consumed);
    Check(consumed <= std::min(piece, length - at), "read past its input");
    Check(n <= room, "wrote past its room");
    Check(s.outLength <= TelnetSession::kOutSize, "queue past its buffer");
    Check(consumed > 0, "stalled with room for data and replies");
    for (const TelnetAnswer& a : s.answers) Check(a.length <= sizeof a.value, "answer too long");
    r.data.append(reinterpret_cast<const char*>(data), n);
    at += consumed;
  }
  r.sent.append(reinterpret_cast<const char*>(s.out), s.outLength);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + input[0] % 64;
  const size_t room = 1 + input[1] % 64;
  const uint8_t* stream = input + 2;
  const size_t length = size - 2;

  Result slow = Read(stream, length, 1, 64);
  Result cut = Read(stream, length, piece, room);
  Check(slow.data == cut.data, "the data depends on how the stream is cut");
  Check(slow.sent == cut.sent, "the replies depend on how the stream is cut");
  Check(TelnetNegotiated(slow.session) == TelnetNegotiated(cut.session) &&
            TelnetUsable(slow.session) == TelnetUsable(cut.session) &&
            slow.session.suspended == cut.session.suspended,
        "the options depend on how the stream is cut");
  for (int i = 0; i < TELNET_SLOTS; ++i) {
    const TelnetAnswer& a = slow.session.answers[i];
    const TelnetAnswer& b = cut.session.answers[i];
    Check(a.count == b.count && a.length == b.length && std::memcmp(a.value, b.value, 4) == 0,
          "an answer depends on how the stream is cut");
  }

  // The stream as data: escaped as the writer sends it, read back whole, nothing to answer.
  std::string escaped(2 * length, '\0');
  size_t used = 0;
  size_t n = TelnetEscape(stream, length, reinterpret_cast<uint8_t*>(escaped.data()),
                          escaped.size(), &used);
  Check(used == length, "escape left data behind with room for it");
  Result back = Read(reinterpret_cast<const uint8_t*>(escaped.data()), n, piece, room);
  Check(back.data == std::string(reinterpret_cast<const char*>(stream), length),
        "escaped data did not come back whole");
  TelnetSession fresh;
  TelnetBegin(fresh);
  Check(back.sent == std::string(reinterpret_cast<const char*>(fresh.out), fresh.outLength),
        "escaped data was answered");
  return 0;
}
