// The test kit itself, its null modem and its child processes: the transfer and fault-injection
// tests and the benchmark stand on it, so a relay that loses, reorders or mistimes bytes, or a
// fault that fires on the wrong byte, must show here rather than as a mysterious protocol failure
// there.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testkit/testkit.h"

namespace {

using namespace zvtest;

std::string AllBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

TEST(NullModem, PtyEndsCarryEveryByteBothWays) {
  NullModem modem;
  TestEnd& a = modem.Use(Side::A);
  TestEnd& b = modem.Use(Side::B);
  std::string bytes = AllBytes() + AllBytes();
  ASSERT_TRUE(a.Write(bytes));
  std::string reversed(bytes.rbegin(), bytes.rend());
  ASSERT_TRUE(b.Write(reversed));
  ASSERT_TRUE(b.WaitForCount(bytes.size()));
  ASSERT_TRUE(a.WaitForCount(bytes.size()));
  EXPECT_EQ(b.Received(), bytes);
  EXPECT_EQ(a.Received(), reversed);
  EXPECT_EQ(modem.SentBytes(Dir::AtoB), bytes);
  EXPECT_EQ(modem.DeliveredBytes(Dir::BtoA), reversed);
  // Each side has a terminal of its own.
  EXPECT_NE(modem.SlavePath(Side::A), modem.SlavePath(Side::B));
}

TEST(NullModem, FaultsHitTheByteTheyWereArmedFor) {
  struct Case {
    const char* name;
    std::function<void(NullModem&)> arm;
    std::string delivered;
  };
  // Every case first sends "0123" unharmed, so a fault that counted from the start of the line
  // instead of from its arming would hit the wrong byte.
  const Case cases[] = {
      {"flip bit 3 of byte 2", [](NullModem& m) { m.FlipBit(Dir::AtoB, 2, 3); },
       std::string("ab") + static_cast<char>('c' ^ 8) + "def"},
      {"drop byte 0", [](NullModem& m) { m.Drop(Dir::AtoB, 0); }, "bcdef"},
      {"insert before byte 3", [](NullModem& m) { m.Insert(Dir::AtoB, 3, "XY"); }, "abcXYdef"},
      {"silent after 2 bytes", [](NullModem& m) { m.SilenceAfter(Dir::AtoB, 2); }, "ab"},
      {"two faults", [](NullModem& m) {
         m.Drop(Dir::AtoB, 1);
         m.FlipBit(Dir::AtoB, 4, 0);
       },
       std::string("acd") + static_cast<char>('e' ^ 1) + "f"},
      {"other direction untouched", [](NullModem& m) { m.Drop(Dir::BtoA, 0); }, "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NullModem modem;
    TestEnd& a = modem.Use(Side::A);
    TestEnd& b = modem.Use(Side::B);
    ASSERT_TRUE(a.Write("0123"));
    ASSERT_TRUE(b.WaitFor("0123"));
    b.Take();
    c.arm(modem);
    ASSERT_TRUE(a.Write("abcdef"));
    ASSERT_TRUE(modem.WaitSent(Dir::AtoB, 10));
    ASSERT_TRUE(b.WaitForCount(c.delivered.size()));
    EXPECT_EQ(b.Received(), c.delivered);
    EXPECT_EQ(modem.DeliveredBytes(Dir::AtoB), "0123" + c.delivered);
    EXPECT_EQ(modem.SentBytes(Dir::AtoB), "0123abcdef") << "the capture is what the writer sent";
  }
}

TEST(NullModem, StopTakingAtTakesTheBytesBeforeAndNoMoreUntilResumed) {
  NullModem modem;
  TestEnd& a = modem.Use(Side::A);
  TestEnd& b = modem.Use(Side::B);
  ASSERT_TRUE(a.Write("0123"));
  ASSERT_TRUE(b.WaitFor("0123"));
  modem.StopTakingAt(Dir::AtoB, 3);
  ASSERT_TRUE(a.Write("abcdef"));
  ASSERT_TRUE(modem.WaitSent(Dir::AtoB, 7));
  // The relay has been round its loop since "def" was ready to read: it took "x" after them.
  ASSERT_TRUE(b.Write("x"));
  ASSERT_TRUE(a.WaitFor("x"));
  EXPECT_EQ(modem.SentBytes(Dir::AtoB), "0123abc");
  modem.ResumeTaking(Dir::AtoB);
  ASSERT_TRUE(b.WaitFor("0123abcdef"));
  EXPECT_EQ(b.Received(), "0123abcdef");
}

TEST(NullModem, AWriterThatIsNotTakenFromBlocksUntilResumed) {
  NullModem modem;
  TestEnd& a = modem.Use(Side::A);
  TestEnd& b = modem.Use(Side::B);
  modem.StopTaking(Dir::AtoB);
  // Far more than any kernel buffers for a pty, so the writer must stall.
  std::string bytes(2 << 20, 'z');
  for (size_t i = 0; i < bytes.size(); i += 997) bytes[i] = static_cast<char>(i);
  size_t first = a.WriteSome(bytes, std::chrono::milliseconds(200));
  ASSERT_LT(first, bytes.size());
  EXPECT_TRUE(modem.SentBytes(Dir::AtoB).empty());
  modem.ResumeTaking(Dir::AtoB);
  ASSERT_TRUE(a.Write(std::string_view(bytes).substr(first)));
  ASSERT_TRUE(b.WaitForCount(bytes.size()));
  EXPECT_TRUE(b.Received() == bytes);
}

TEST(NullModem, ThrottledLineHoldsEachByteForItsTenBitTimes) {
  NullModem modem;
  TestEnd& a = modem.Use(Side::A);
  TestEnd& b = modem.Use(Side::B);
  modem.SetRate(Dir::AtoB, 9600);
  const std::string text(48, 'r');
  ASSERT_TRUE(a.Write(text));
  ASSERT_TRUE(b.WaitForCount(text.size()));
  EXPECT_EQ(b.Received(), text);
  auto sent = modem.Sent(Dir::AtoB);
  auto delivered = modem.Delivered(Dir::AtoB);
  ASSERT_EQ(delivered.size(), text.size());
  // A lower bound only: a late relay hands bytes over later, never earlier.
  auto lineTime = std::chrono::nanoseconds(10'000'000'000LL / 9600);
  for (size_t k = 0; k < delivered.size(); ++k)
    ASSERT_GE(delivered[k].at - sent.front().at, lineTime * static_cast<int>(k + 1)) << k;
  // The other direction is not throttled, and still works.
  ASSERT_TRUE(b.Write("back"));
  ASSERT_TRUE(a.WaitFor("back"));
}

TEST(NullModem, SocketEndServesAPeerAndHangsUp) {
  NullModem modem(EndKind::Pty, EndKind::Socket);
  TestEnd& a = modem.Use(Side::A);
  PeerProcess cat(modem.PeerFd(Side::B), {"cat"});
  std::string bytes = AllBytes();
  ASSERT_TRUE(a.Write(bytes));
  ASSERT_TRUE(a.WaitForCount(bytes.size()));
  EXPECT_EQ(a.Received(), bytes);
  EXPECT_EQ(modem.SentBytes(Dir::BtoA), bytes);
  // cat ends at the end of its input, which the hang-up gives it.
  modem.HangUp(Side::B);
  EXPECT_EQ(cat.Wait(), 0) << cat.Stderr();
}

TEST(AgentProcess, StreamsAndExitStatus) {
  // Any program will do to check the plumbing; the shell echoes input to both streams.
  AgentProcess sh({"-c", "read line; printf 'out:%s' \"$line\"; printf 'err:%s' \"$X\" >&2; exit 3"},
                  {{"X", "set"}}, "/bin/sh");
  ASSERT_TRUE(sh.Send("hello\n"));
  EXPECT_EQ(sh.Wait(), 3);
  ASSERT_TRUE(sh.WaitForOutput("out:hello"));
  ASSERT_TRUE(sh.WaitForStderr("err:set"));
  EXPECT_EQ(sh.Stdout(), "out:hello");
  EXPECT_FALSE(sh.Alive());
  EXPECT_FALSE(sh.Send("more")) << "its input is gone with it";
}

}  // namespace
