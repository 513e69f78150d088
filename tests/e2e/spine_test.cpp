// The real binary on a null modem: start-up, the banner, the echo, text requests, invalid
// requests, and the fatal paths. The agent has end A's slave as COM1; the test plays the remote
// side on end B. Everything is checked byte for byte, and "nothing happened" is always shown by
// something that had to happen after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

using namespace zvtest;

const std::string kBanner = "READY\n\n";
const std::string kInvalid = std::string("ZOVEVERU ERROR: Invalid command") + std::string("\n\r\0", 3);
std::string FatalLine(const std::string& message) {
  return "ZOVEVERU ERROR: " + message + "\r\n";
}

std::string Range(int from, int to, std::initializer_list<int> except = {}) {
  std::string s;
  for (int b = from; b <= to; ++b)
    if (std::find(except.begin(), except.end(), b) == except.end()) s += static_cast<char>(b);
  return s;
}

// Input for an agent that should be discarding it: requests that would show on standard output if
// they were carried out, and far more than a pipe holds, so it goes in only if someone reads it.
std::string InputToDiscard() {
  std::string chunk = "x\x04T discarded\x04\x04";
  std::string s;
  while (s.size() < (256u << 10)) s += chunk;
  return s;
}

// One agent on its own null modem.
struct Rig {
  NullModem modem;
  TestEnd& far = modem.Use(Side::B);
  std::unique_ptr<AgentProcess> agent;

  Env PortEnv(Env env = {}) const {
    env.push_back({"ZOVEVERU_COM1", modem.SlavePath(Side::A)});
    return env;
  }
  // Starts the agent and waits for its banner.
  ::testing::AssertionResult Start(const std::vector<std::string>& args = {"COM1"},
                                   const Env& env = {}) {
    agent = std::make_unique<AgentProcess>(args, PortEnv(env));
    if (agent->WaitForOutput(kBanner)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no banner; stderr: " << agent->Stderr();
  }
  bool Request(const std::string& text) { return agent->Send(text + '\x04'); }
  // Everything the far side has received since the last call, up to and including a marker
  // that a text request sends after whatever came before it.
  std::string FarReceivedThrough(const std::string& marker) {
    if (!Request("T " + marker) || !far.WaitFor(marker)) return "<no " + marker + ">";
    return far.Take();
  }
};

TEST(Spine, BannerIsExactlyReadyAndTwoLineFeeds) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  // The invalid request's status line shows where the banner's bytes end.
  ASSERT_TRUE(rig.Request(""));
  ASSERT_TRUE(rig.agent->WaitForOutput(kBanner + kInvalid)) << rig.agent->Stdout();
  EXPECT_EQ(rig.agent->Stdout(), kBanner + kInvalid);
  EXPECT_EQ(rig.agent->Stderr(), "");
  EXPECT_EQ(rig.FarReceivedThrough("|"), "|") << "nothing went out on the port at start-up";
}

TEST(Spine, CommandLineSetsTheLine) {
  // What a pty keeps of the line settings: its kernel driver forces 8 data bits and no parity,
  // so data bits and even/odd parity cannot be seen here, only the parity bits it leaves alone.
  struct Case {
    std::vector<std::string> args;
    speed_t speed;
    tcflag_t flow;   // IXON | IXOFF
    tcflag_t cflag;  // CSTOPB | PARODD | CMSPAR
    cc_t xon;
  };
  const cc_t kPtyXon = 0x11;
  const Case cases[] = {
      {{"COM1"}, B2400, IXON | IXOFF, 0, kPtyXon},
      {{"COM1", "BAUD9600", "ODDPARITY", "STOPBITS2"}, B9600, IXON | IXOFF, CSTOPB | PARODD,
       kPtyXon},
      {{"COM1", "baud300", "-tandem", "STOPBITS1"}, B300, 0, 0, kPtyXon},
      {{"COM1", "19200", "markpar", "xonchar", "Q"}, B19200, IXON | IXOFF, PARODD | CMSPAR, 'Q'},
      {{"COM1", "BAUD4800", "DATABITS7", "EVENPARITY", "NOPARITY"}, B4800, IXON | IXOFF, 0,
       kPtyXon},
      // The defaults come after the first argument and override what it carries.
      {{"COM1 9600 -tandem"}, B2400, IXON | IXOFF, 0, kPtyXon},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += "[" + a + "]";
    SCOPED_TRACE(name);
    Rig rig;
    ASSERT_TRUE(rig.Start(c.args));
    termios t = rig.modem.SlaveTermios(Side::A);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.flow);
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD | CMSPAR), c.cflag);
    EXPECT_EQ(t.c_cc[VSTART], c.xon);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw";
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  }
}

TEST(Spine, EchoesWhatTheFarSideSends) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string echoed;
  };
  const Case cases[] = {
      {"without XON/XOFF: every byte but NUL", {"COM1", "-tandem"}, Range(1, 255)},
      // With the default XON/XOFF on, the line takes those two bytes for itself.
      {"default settings", {"COM1"}, Range(1, 255, {0x11, 0x13})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.Start(c.args));
    ASSERT_TRUE(rig.far.Write(Range(0, 255)));
    ASSERT_TRUE(rig.agent->WaitForOutput(kBanner + c.echoed)) << rig.agent->Stdout();
    ASSERT_TRUE(rig.Request("?"));
    ASSERT_TRUE(rig.agent->WaitForOutput(kBanner + c.echoed + kInvalid));
    EXPECT_EQ(rig.agent->Stdout(), kBanner + c.echoed + kInvalid);
    // The 0x13 of the default case stopped the agent's output; 0x11 starts it again.
    ASSERT_TRUE(rig.far.Write("\x11"));
    EXPECT_EQ(rig.FarReceivedThrough("go"), "go");
  }
}

TEST(Spine, TextRequestsSendFromTheThirdByte) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  struct Case {
    std::string request;
    std::string sent;
  };
  const Case cases[] = {
      {"t hello", "hello"},
      {"THello", "ello"},  // the separator is skipped whatever it is
      {"T ", ""},
      {"T \r\n\x7f\x80\xff\x1b", "\r\n\x7f\x80\xff\x1b"},  // no output processing on the way
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(rig.Request(c.request));
    std::string marker = "<" + std::to_string(++n) + ">";
    EXPECT_EQ(rig.FarReceivedThrough(marker), c.sent + marker);
  }
  EXPECT_EQ(rig.agent->Stdout(), kBanner) << "text requests report nothing";
}

TEST(Spine, InvalidRequestsGetTheStatusLine) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  // An empty request, an unknown letter, a T with no separator, and a high byte whose low seven
  // bits are a 't'.
  const std::string requests[] = {"", "x", "T", "\xf4 text"};
  std::string expected = kBanner;
  for (const std::string& r : requests) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(rig.Request(r));
    expected += kInvalid;
    ASSERT_TRUE(rig.agent->WaitForOutput(expected)) << rig.agent->Stdout();
  }
  EXPECT_EQ(rig.agent->Stdout(), expected);
  EXPECT_EQ(rig.FarReceivedThrough("|"), "|") << "none of them wrote to the port";
}

TEST(Spine, SeveralRequestsInOneChunk) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.agent->Send(std::string("T a\x04T b\x04\x04T c\x04")));
  ASSERT_TRUE(rig.far.WaitFor("abc"));
  ASSERT_TRUE(rig.agent->WaitForOutput(kBanner + kInvalid));
  EXPECT_EQ(rig.FarReceivedThrough("|"), "abc|");
  EXPECT_EQ(rig.agent->Stdout(), kBanner + kInvalid);
}

TEST(Spine, EndOfInputKeepsTheEchoGoing) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  EXPECT_EQ(rig.FarReceivedThrough("last"), "last");
  rig.agent->CloseInput();
  // Two rounds: the pass that echoes the second began after the first was out, so it had
  // already found the input at its end.
  ASSERT_TRUE(rig.far.Write("one"));
  ASSERT_TRUE(rig.agent->WaitForOutput(kBanner + "one"));
  ASSERT_TRUE(rig.far.Write("two"));
  ASSERT_TRUE(rig.agent->WaitForOutput(kBanner + "onetwo"));
  EXPECT_EQ(rig.agent->Stdout(), kBanner + "onetwo");
  EXPECT_TRUE(rig.agent->Alive());
}

TEST(Spine, StartUpFailuresGoToStderrAndTheProgramHolds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* device;  // ZOVEVERU_COM1; nullptr: a pty of the rig
    const char* message;
  };
  const Case cases[] = {
      {"no arguments", {}, nullptr, "illegal serial port name"},
      {"no such device", {"COM1"}, "/nonexistent/zoveveru-tty", "failed to open serial port"},
      {"not a terminal", {"COM1"}, "/dev/null", "failed to open serial port"},
      {"bad characteristics", {"COM1", "BAUD19200"}, nullptr,
       "illegal syntax in port characteristics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NullModem modem;
    // Always a device of our own, so that no case can reach a real serial port.
    Env env{{"ZOVEVERU_COM1", c.device != nullptr ? c.device : modem.SlavePath(Side::A)}};
    AgentProcess agent(c.args, env);
    const std::string line = FatalLine(c.message);
    ASSERT_TRUE(agent.WaitForStderr(line)) << agent.Stderr();
    ASSERT_TRUE(agent.Send(InputToDiscard())) << "the held program reads its input";
    EXPECT_EQ(agent.Stderr(), line);
    EXPECT_EQ(agent.Stdout(), "");
    EXPECT_TRUE(agent.Alive());
    EXPECT_EQ(modem.SentBytes(Dir::AtoB), "") << "the port was never written";
  }
}

TEST(Spine, APortHeldByAnotherAgentIsRefused) {
  Rig rig;
  ASSERT_TRUE(rig.Start());
  AgentProcess second({"COM1"}, rig.PortEnv());
  const std::string line = FatalLine("failed to open serial port");
  ASSERT_TRUE(second.WaitForStderr(line)) << second.Stderr();
  ASSERT_TRUE(second.Send(InputToDiscard()));
  EXPECT_EQ(second.Stderr(), line);
  EXPECT_EQ(second.Stdout(), "");
  EXPECT_TRUE(second.Alive());
  // The first keeps its port.
  EXPECT_EQ(rig.FarReceivedThrough("mine"), "mine");
  ASSERT_TRUE(rig.far.Write("still"));
  ASSERT_TRUE(rig.agent->WaitForOutput(kBanner + "still"));
}

TEST(Spine, AFailedPortWriteStopsTheEchoAndHolds) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool xoff;  // jam the line with XOFF from the far side rather than by not taking bytes
  };
  const Case cases[] = {
      {"the far side stops taking bytes", {"COM1", "-tandem"}, false},
      {"the far side sent XOFF", {"COM1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The write time-out becomes 1.5 s.
    ASSERT_TRUE(rig.Start(c.args, {{"ZOVEVERU_TIME_SCALE", "0.05"}}));
    if (c.xoff) {
      ASSERT_TRUE(rig.far.Write("\x13"));
      ASSERT_TRUE(rig.modem.WaitDelivered(Dir::BtoA, 1));
    } else {
      rig.modem.StopTaking(Dir::AtoB);
    }
    // Far more text than the pty can hold, in requests of the longest length: the pty fills only
    // after many seconds, so wait long.
    std::string requests;
    for (int i = 0; i < 256; ++i) requests += "T " + std::string(509, static_cast<char>('a' + i % 26)) + '\x04';
    const auto kLong = std::chrono::minutes(5);
    const std::string line = FatalLine("failed to write characters to serial port");
    ASSERT_TRUE(rig.agent->Send(requests, kLong));
    ASSERT_TRUE(rig.agent->WaitForStderr(line, kLong)) << rig.agent->Stderr();

    // Bytes from the far side now reach the agent's terminal and stay there unread, however much
    // input the held program goes on to discard: a command loop would have echoed them long
    // before it got through that input.
    ASSERT_TRUE(rig.far.Write("late"));
    ASSERT_TRUE(Eventually([&] { return rig.modem.SlaveUnread(Side::A) == 4; }));
    ASSERT_TRUE(rig.agent->Send(InputToDiscard()));
    EXPECT_EQ(rig.modem.SlaveUnread(Side::A), 4);
    EXPECT_EQ(rig.agent->Stdout(), kBanner);
    EXPECT_EQ(rig.agent->Stderr(), line);
    EXPECT_TRUE(rig.agent->Alive());
  }
}

}  // namespace
