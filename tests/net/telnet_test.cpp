// The telnet and RFC 2217 reader and writer, driven directly: byte-exact replies to the server's
// option requests, IAC undoubled and doubled, the server's answers kept for the device requests,
// and input cut at every place giving the same result.
#include "platform/telnet.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

std::string Out(const TelnetSession& s) {
  return std::string(reinterpret_cast<const char*>(s.out), s.outLength);
}

// Feeds all of `in` in pieces of `piece` bytes, as often as the reader stops; the data.
std::string Feed(TelnetSession& s, const std::string& in, size_t piece = SIZE_MAX) {
  std::string data;
  size_t at = 0;
  while (at < in.size()) {
    const size_t length = std::min(piece, in.size() - at);
    uint8_t buffer[64];
    size_t consumed = 0;
    size_t n = TelnetReceive(s, reinterpret_cast<const uint8_t*>(in.data()) + at, length, buffer,
                             sizeof buffer, &consumed);
    data.append(reinterpret_cast<const char*>(buffer), n);
    at += consumed;
    if (consumed == 0) {
      ADD_FAILURE() << "no progress at " << at;
      break;
    }
  }
  return data;
}

// A session past the negotiation, nothing queued.
TelnetSession Negotiated() {
  TelnetSession s;
  TelnetBegin(s);
  Feed(s, Bytes({255, 253, 0, 255, 253, 3, 255, 253, 44, 255, 251, 0, 255, 251, 3}));
  TelnetSent(s, s.outLength);
  return s;
}

TEST(TelnetTest, BeginOffersAndAsksWhatASerialPortNeeds) {
  TelnetSession s;
  TelnetBegin(s);
  EXPECT_EQ(Out(s), Bytes({255, 251, 0, 255, 251, 3, 255, 251, 44, 255, 253, 0, 255, 253, 3}));
  EXPECT_FALSE(TelnetNegotiated(s));
  TelnetSession done = Negotiated();
  EXPECT_TRUE(TelnetNegotiated(done));
  EXPECT_TRUE(TelnetUsable(done));
}

// What the server sends, and exactly what the reader answers (RFC 1143: an answer is never
// answered, so nothing loops).
TEST(TelnetTest, OptionRequestsAreAnsweredAsTelnetRequires) {
  struct Case {
    const char* what;
    std::string in;
    std::string reply;
  } cases[] = {
      {"ECHO offered: refused", Bytes({255, 251, 1}), Bytes({255, 254, 1})},
      {"we asked not to echo: nothing to say", Bytes({255, 254, 1}), ""},
      {"an unknown option offered", Bytes({255, 251, 24}), Bytes({255, 254, 24})},
      {"an unknown option asked of us", Bytes({255, 253, 31}), Bytes({255, 252, 31})},
      {"the refusal of an unknown one", Bytes({255, 252, 24, 255, 252, 31}), ""},
      {"BINARY asked again once agreed", Bytes({255, 253, 0, 255, 251, 0}), ""},
      {"BINARY withdrawn by the server: agreed", Bytes({255, 252, 0}), Bytes({255, 254, 0})},
      {"BINARY refused of us: agreed", Bytes({255, 254, 0}), Bytes({255, 252, 0})},
      {"the same refusal twice: answered once", Bytes({255, 254, 3, 255, 254, 3}),
       Bytes({255, 252, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TelnetSession s = Negotiated();
    EXPECT_EQ(Feed(s, c.in), "");
    EXPECT_EQ(Out(s), c.reply);
  }
  // Refusals of what a serial port needs leave the session unusable: the open fails.
  TelnetSession s;
  TelnetBegin(s);
  Feed(s, Bytes({255, 254, 44, 255, 252, 0, 255, 254, 0, 255, 252, 3, 255, 254, 3}));
  EXPECT_TRUE(TelnetNegotiated(s));
  EXPECT_FALSE(TelnetUsable(s));
}

TEST(TelnetTest, DataIsUndoubledAndCommandsInItAreDropped) {
  TelnetSession s = Negotiated();
  const std::string in = Bytes({'a', 255, 255, 'b', 255, 241, 'c', 255, 249, 13, 0,
                                13,  10,  255, 250, 44,  107, 48,  255, 240, 'd'});
  const std::string want = Bytes({'a', 255, 'b', 'c', 13, 0, 13, 10, 'd'});
  for (size_t piece : {SIZE_MAX, size_t{1}, size_t{2}, size_t{3}}) {
    SCOPED_TRACE(piece);
    TelnetSession t = s;
    EXPECT_EQ(Feed(t, in, piece), want);
    EXPECT_EQ(Out(t), "");
  }
}

TEST(TelnetTest, EscapeDoublesIacAndStopsWhereAPairWouldNotFit) {
  const std::string in = Bytes({'x', 255, 'y', 255});
  uint8_t out[8];
  size_t used = 0;
  size_t n = TelnetEscape(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out, 8, &used);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), Bytes({'x', 255, 255, 'y', 255, 255}));
  EXPECT_EQ(used, 4u);
  n = TelnetEscape(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out, 2, &used);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(used, 1u);
}

TEST(TelnetTest, RequestsGoOutWithTheirValueEscaped) {
  TelnetSession s = Negotiated();
  const uint8_t rate[] = {0, 0, 0xFF, 0x10};
  ASSERT_TRUE(TelnetRequest(s, CPO_SET_BAUDRATE, rate, 4));
  EXPECT_EQ(Out(s), Bytes({255, 250, 44, 1, 0, 0, 255, 255, 0x10, 255, 240}));
  // A full queue takes no request at all rather than half of one.
  s.outLength = TelnetSession::kOutSize - 5;
  EXPECT_FALSE(TelnetRequest(s, CPO_SET_BAUDRATE, rate, 4));
  EXPECT_EQ(s.outLength, TelnetSession::kOutSize - 5);
}

// The server's answers land in their slots with their value, whichever way the input is cut;
// the reader stops after each, and what it cannot use leaves no slot touched.
TEST(TelnetTest, AnswersAreKeptByWhatTheyAnswer) {
  const std::string in = Bytes({255, 250, 44, 101, 0,   1,   194, 0, 255, 240,  // rate 115200
                                255, 250, 44, 105, 8,   255, 240,               // DTR on: none
                                255, 250, 44, 105, 2,   255, 240,               // XON/XOFF
                                255, 250, 44, 112, 3,   255, 240,               // purge both
                                255, 250, 44, 102, 7,   255, 240,               // 7 data bits
                                255, 250, 44, 101, 255, 255, 0,   0, 1,   255, 240});
  for (size_t piece : {SIZE_MAX, size_t{1}, size_t{4}}) {
    SCOPED_TRACE(piece);
    TelnetSession s = Negotiated();
    EXPECT_EQ(Feed(s, in, piece), "");
    const TelnetAnswer* a = s.answers;
    EXPECT_EQ(a[TELNET_SLOT_BAUDRATE].count, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a[TELNET_SLOT_BAUDRATE].value), 4),
              Bytes({255, 0, 0, 1}));
    EXPECT_EQ(a[TELNET_SLOT_FLOW].count, 1u);
    EXPECT_EQ(a[TELNET_SLOT_FLOW].value[0], 2);
    EXPECT_EQ(a[TELNET_SLOT_PURGE_RECEIVE].count, 1u);
    EXPECT_EQ(a[TELNET_SLOT_DATASIZE].value[0], 7);
    EXPECT_EQ(a[TELNET_SLOT_PARITY].count, 0u);
  }
  // Stops right after an answer: data after it is not taken yet.
  TelnetSession s = Negotiated();
  const std::string two = Bytes({'a', 255, 250, 44, 112, 1, 255, 240, 'b'});
  uint8_t data[8];
  size_t consumed = 0;
  EXPECT_EQ(TelnetReceive(s, reinterpret_cast<const uint8_t*>(two.data()), two.size(), data, 8,
                          &consumed),
            1u);
  EXPECT_EQ(consumed, two.size() - 1);
}

TEST(TelnetTest, BrokenSubnegotiationsAreDroppedWhole) {
  struct Case {
    const char* what;
    std::string in;
    std::string data;
  } cases[] = {
      {"too long for the buffer",
       Bytes({255, 250, 44, 102}) + std::string(100, 7) + Bytes({255, 240, 'z'}), "z"},
      {"ended by another command", Bytes({255, 250, 44, 102, 7, 255, 251, 24, 'z'}), "z"},
      {"without a command", Bytes({255, 250, 44, 255, 240, 'z'}), "z"},
      {"an answer without a value", Bytes({255, 250, 44, 102, 255, 240, 'z'}), "z"},
      {"an empty one", Bytes({255, 250, 255, 240, 'z'}), "z"},
      {"one that never ends swallows what follows", Bytes({255, 250, 44, 102, 'z', 'z'}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TelnetSession s = Negotiated();
    EXPECT_EQ(Feed(s, c.in), c.data);
    EXPECT_EQ(s.answers[TELNET_SLOT_DATASIZE].count, 0u);
  }
}

TEST(TelnetTest, TheServersPauseHoldsUntilItsResume) {
  TelnetSession s = Negotiated();
  Feed(s, Bytes({255, 250, 44, 108, 255, 240}));
  EXPECT_TRUE(s.suspended);
  Feed(s, Bytes({255, 250, 44, 109, 255, 240}));
  EXPECT_FALSE(s.suspended);
}

// A server that asks and never reads our replies: the reader stops with the queue full rather
// than write past it, and goes on once the queue has been sent.
TEST(TelnetTest, AFullReplyQueueStopsTheReader) {
  TelnetSession s = Negotiated();
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += Bytes({255, 251, 24});
  uint8_t data[8];
  size_t consumed = 0;
  TelnetReceive(s, reinterpret_cast<const uint8_t*>(flood.data()), flood.size(), data, 8,
                &consumed);
  EXPECT_LT(consumed, flood.size());
  EXPECT_LE(s.outLength, TelnetSession::kOutSize);
  EXPECT_EQ(consumed / 3 * 3, s.outLength);
  TelnetSent(s, s.outLength);
  EXPECT_EQ(Feed(s, flood.substr(consumed)), "");
}

}  // namespace
