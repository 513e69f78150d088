// A COM port on another machine, through the real binary: the agent on rfc2217:// and tcp:// to
// Debian's ser2net, which serves a pty of the null modem with lrzsz on its far end; a server that
// goes away; every start-up failure; and a hostile server the test plays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "tests/net/net_rig.h"

namespace {

using namespace zvtest;

// An agent on a network port served by ser2net, in a directory of its own; the far end of the
// null modem is a socket, for lrzsz in a directory of its own.
struct NetRig {
  ScratchDir root;
  std::filesystem::path agentDir = root.Path() / "agent";
  std::filesystem::path peerDir = root.Path() / "peer";
  NullModem modem{EndKind::Pty, EndKind::Socket};
  Ser2net server;
  std::unique_ptr<RecordingRelay> relay;
  std::unique_ptr<AgentProcess> agent;
  size_t mark = 0;

  explicit NetRig(bool rfc2217) : server(modem.SlavePath(Side::A), rfc2217, root.Path().string()) {
    std::filesystem::create_directory(agentDir);
    std::filesystem::create_directory(peerDir);
  }
  std::string Url() const {
    if (!relay) return server.Url();
    return server.Url().substr(0, server.Url().rfind(':') + 1) + std::to_string(relay->Port());
  }
  ::testing::AssertionResult Start(const std::vector<std::string>& args = {"COM1", "19200"},
                                   Env env = {}) {
    env.push_back({"ZOVEVERU_COM1", Url()});
    agent = std::make_unique<AgentProcess>(args, env, AgentBinary(), agentDir.string());
    if (agent->WaitForOutput("READY\n\n")) {
      mark = agent->Stdout().size();
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "no banner; stderr: " << agent->Stderr() << "; ser2net: " << server.Log();
  }
  std::unique_ptr<PeerProcess> Peer(const std::vector<std::string>& argv) {
    return std::make_unique<PeerProcess>(modem.PeerFd(Side::B), argv, peerDir.string());
  }
  bool Request(const std::string& text) {
    mark = agent->Stdout().size();
    return agent->Send(text + '\x04');
  }
  bool WaitForLine(const std::string& text) const {
    const std::string line = StatusLine(text);
    const size_t from = mark;
    return agent->WaitForOutput(
        [&](const std::string& out) { return out.find(line, from) != std::string::npos; });
  }
  std::string Output() const { return agent->Stdout().substr(mark); }
};

// What a serial line is hard on: every byte telnet or a terminal gives a meaning (IAC 0xFF, CR,
// NUL, XON and XOFF, LF), thick among bytes of every value.
std::string HostileBytes(size_t size) {
  static const char kSpecial[] = {'\xff', '\r', '\0', '\x11', '\x13', '\n', '\xff', '\xff'};
  std::mt19937 random(29);
  std::string data(size, '\0');
  for (char& c : data)
    c = random() % 2 ? kSpecial[random() % sizeof kSpecial] : static_cast<char>(random());
  data.replace(100, 6, "\xff\xff\xff\r\n\0", 6);
  return data;
}

// `got` is `data` padded with SUB to whole blocks (XMODEM), or exactly `data`.
::testing::AssertionResult SameFile(const std::string& got, const std::string& data, bool padded) {
  if (got.compare(0, std::string::npos, data, 0, data.size()) == 0 && got.size() == data.size())
    return ::testing::AssertionSuccess();
  if (padded && got.size() >= data.size() && got.size() % 128 == 0 &&
      got.compare(0, data.size(), data) == 0 &&
      got.find_first_not_of('\x1a', data.size()) == std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "file differs: " << got.size() << " bytes for " << data.size();
}

struct Mode {
  const char* request;               // the request's letters
  std::vector<std::string> program;  // lrzsz on the far end; the file's name follows
  bool upload;
};
const Mode kModes[] = {
    {"UX", {"rx", "-c"}, true}, {"U1", {"rx", "-c"}, true},  {"UY", {"rb"}, true},
    {"DX", {"sx"}, false},      {"DY", {"sb", "-k"}, false},
};

// One file through one mode, checked whole; `name` lives in the sender's directory.
void Transfer(NetRig& rig, const Mode& mode, const std::string& name, const std::string& data) {
  const bool batch = mode.request[1] == 'Y';
  std::vector<std::string> argv = mode.program;
  if (!(mode.upload && batch)) argv.push_back(name);
  if (mode.upload) {
    WriteFile(rig.agentDir / name, data);
    ASSERT_TRUE(rig.Request(std::string(mode.request) + " " + name));
    ASSERT_TRUE(rig.WaitForLine("XY send: Waiting for remote")) << rig.Output();
    auto receiver = rig.Peer(argv);
    ASSERT_TRUE(rig.WaitForLine("XY send: END")) << rig.Output();
    EXPECT_EQ(rig.Output().find("XYERROR"), std::string::npos) << rig.Output();
    EXPECT_EQ(receiver->Wait(), 0) << receiver->Stderr();
    EXPECT_TRUE(SameFile(ReadFile(rig.peerDir / name), data, !batch));
    return;
  }
  WriteFile(rig.peerDir / name, data);
  auto sender = rig.Peer(argv);
  ASSERT_TRUE(rig.Request(std::string(mode.request) + (batch ? "" : " " + name)));
  ASSERT_TRUE(rig.WaitForLine("XY receive: END")) << rig.Output();
  EXPECT_TRUE(rig.Output().find(StatusLine("XY receive: Transfer complete")) != std::string::npos)
      << rig.Output();
  EXPECT_TRUE(SameFile(ReadFile(rig.agentDir / name), data, !batch));
  if (batch) {
    // The agent does not ask for the end of the batch: sb goes once it has the last ACK.
    EXPECT_TRUE(sender->WaitForStderr("Bytes Sent")) << sender->Stderr();
    sender->Kill();
  } else {
    EXPECT_EQ(sender->Wait(), 0) << sender->Stderr();
  }
}

// ---- Every mode both ways through both schemes -------------------------------------------------

class EveryMode : public ::testing::TestWithParam<bool> {};

TEST_P(EveryMode, ByteIdenticalWithBytesTelnetAndTerminalsMeanSomethingBy) {
  NetRig rig(GetParam());
  ASSERT_TRUE(rig.Start());
  const std::string data = HostileBytes(5000);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.request);
    Transfer(rig, mode, std::string("f-") + mode.request + ".bin", data);
  }
  // Text both ways: 0xFF reaches the line once, and comes back once.
  TestEnd& far = rig.modem.Use(Side::B);
  ASSERT_TRUE(
      rig.Request(std::string("T a\xff"
                              "b",
                              5)));
  EXPECT_TRUE(
      far.WaitFor(std::string("a\xff"
                              "b",
                              3)));
  ASSERT_TRUE(far.Write(std::string("<\xff\xff>", 4)));
  EXPECT_TRUE(rig.agent->WaitForOutput(std::string("<\xff\xff>", 4)));
}

INSTANTIATE_TEST_SUITE_P(Schemes, EveryMode, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Rfc2217" : "Tcp"; });

// ---- Settings ----------------------------------------------------------------------------------

// The port text's rate, stop bits and flow control show on the far pty; data bits and parity,
// which a pty does not keep, in ser2net's answers. A transfer runs at 8N1 without XON/XOFF, and
// the settings come back after it.
TEST(NetSettings, ThePortTextReachesTheServerAndTransfersRunAt8N1) {
  NetRig rig(true);
  rig.relay = std::make_unique<RecordingRelay>(rig.server.Port());
  ASSERT_TRUE(rig.Start({"COM1", "9600", "oddpar", "databits", "7", "stopbits", "2", "tandem"}));
  auto far = [&] { return rig.modem.SlaveTermios(Side::A); };
  termios opened = far();
  EXPECT_EQ(cfgetospeed(&opened), B9600);
  EXPECT_TRUE(far().c_cflag & CSTOPB);
  EXPECT_TRUE((far().c_iflag & (IXON | IXOFF)) == (IXON | IXOFF));
  const std::string answers = rig.relay->FromServer();
  EXPECT_NE(answers.find(Subnegotiation(101, std::string("\0\0\x25\x80", 4))), std::string::npos);
  EXPECT_NE(answers.find(Subnegotiation(102, "\x07")), std::string::npos);
  EXPECT_NE(answers.find(Subnegotiation(103, "\x02")), std::string::npos);  // odd
  EXPECT_NE(answers.find(Subnegotiation(104, "\x02")), std::string::npos);

  // A download: the receiver turns XON/XOFF off as well. The far side's settings are seen while
  // the agent waits for the sender.
  ASSERT_TRUE(rig.Request("DX during.bin"));
  ASSERT_TRUE(rig.WaitForLine("XY receive: Waiting for remote"));
  EXPECT_FALSE(far().c_cflag & CSTOPB);
  EXPECT_EQ(far().c_iflag & (IXON | IXOFF), 0u);
  const std::string during = rig.relay->FromServer().substr(answers.size());
  EXPECT_NE(during.find(Subnegotiation(102, "\x08")), std::string::npos);
  EXPECT_NE(during.find(Subnegotiation(103, "\x01")), std::string::npos);
  EXPECT_NE(during.find(Subnegotiation(105, "\x01")), std::string::npos);
  WriteFile(rig.peerDir / "during.bin", "x");
  auto sender = rig.Peer({"sx", "during.bin"});
  ASSERT_TRUE(rig.WaitForLine("XY receive: END"));
  EXPECT_EQ(sender->Wait(), 0);

  // The command ends with its END line, then puts the settings back: each confirmed by the
  // server, the flow control last.
  auto restored = [&] {
    const std::string after = rig.relay->FromServer();
    auto later = [&](uint8_t command, const char* now, const char* before) {
      size_t n = after.rfind(Subnegotiation(command, now));
      return n != std::string::npos && n > after.rfind(Subnegotiation(command, before));
    };
    return later(102, "\x07", "\x08") && later(103, "\x02", "\x01") && later(104, "\x02", "\x01") &&
           later(105, "\x02", "\x01");
  };
  ASSERT_TRUE(Eventually(restored)) << ::testing::PrintToString(rig.relay->FromServer());
  EXPECT_TRUE(far().c_cflag & CSTOPB);
  EXPECT_TRUE((far().c_iflag & (IXON | IXOFF)) == (IXON | IXOFF));
}

// The line rate goes to the server as it is, past the port text's 19200, at the open, and stays
// through a transfer's changes of the line and their undoing.
TEST(NetSettings, TheLineRateReachesTheFarUart) {
  NetRig rig(true);
  ASSERT_TRUE(rig.Start({"COM1", "9600"}, Env{{"ZOVEVERU_COM1_RATE", "115200"}}));
  auto speed = [&] {
    termios t = rig.modem.SlaveTermios(Side::A);
    return cfgetospeed(&t);
  };
  EXPECT_EQ(speed(), B115200);
  ASSERT_TRUE(rig.Request("UX absent.bin"));
  ASSERT_TRUE(rig.WaitForLine("XY send: END"));
  EXPECT_EQ(speed(), B115200);
}

// Raw TCP carries no settings: the port text's reach the agent's own pacing alone, nothing but
// the data reaches the line, and the far UART keeps the server's (19200n81 for the test's port).
TEST(NetSettings, TcpLeavesTheServersSettingsAlone) {
  NetRig rig(false);
  ASSERT_TRUE(rig.Start({"COM1", "9600", "stopbits", "2", "tandem"}));
  TestEnd& far = rig.modem.Use(Side::B);
  ASSERT_TRUE(rig.Request("T sync"));
  ASSERT_TRUE(far.WaitFor("sync"));
  EXPECT_EQ(far.Received(), "sync");
  termios t = rig.modem.SlaveTermios(Side::A);
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_FALSE(t.c_cflag & CSTOPB);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
}

// ---- Idle --------------------------------------------------------------------------------------

// An idle agent on a network port sleeps until the server brings something, and what comes then
// is through at once.
TEST(NetIdle, TheAgentSleepsUntilTheServerSendsSomething) {
  NetRig rig(true);
  ASSERT_TRUE(rig.Start());
  const long before = rig.agent->StatusKiB("voluntary_ctxt_switches:");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LE(rig.agent->StatusKiB("voluntary_ctxt_switches:") - before, 3);
  ASSERT_TRUE(rig.modem.Use(Side::B).Write("<probe>"));
  EXPECT_TRUE(rig.agent->WaitForOutput("<probe>"));
}

// ---- The server going away ---------------------------------------------------------------------

// ser2net ended mid-transfer: the transfer fails within its waits and ends, the idle agent then
// sleeps, and its next write fails as on a terminal that hung up.
class ServerEnds : public ::testing::TestWithParam<bool> {};

TEST_P(ServerEnds, MidTransferTheTransferEndsAndTheNextWriteFails) {
  const bool upload = GetParam();
  NetRig rig(true);
  ASSERT_TRUE(rig.Start({"COM1", "19200"}, {{"ZOVEVERU_TIME_SCALE", "0.2"}}));
  const std::string data = HostileBytes(200'000);
  std::unique_ptr<PeerProcess> peer;
  if (upload) {
    WriteFile(rig.agentDir / "big.bin", data);
    ASSERT_TRUE(rig.Request("UY big.bin"));
    ASSERT_TRUE(rig.WaitForLine("XY send: Waiting for remote"));
    peer = rig.Peer({"rb"});
  } else {
    WriteFile(rig.peerDir / "big.bin", data);
    peer = rig.Peer({"sb", "-k", "big.bin"});
    ASSERT_TRUE(rig.Request("DY"));
  }
  ASSERT_TRUE(rig.WaitForLine(upload ? "XY send: Packet 20" : "XY receive: Packet 20"))
      << rig.Output();
  rig.server.Kill();
  const std::string end = upload ? "XY send: END" : "XY receive: END";
  ASSERT_TRUE(rig.WaitForLine(end)) << rig.Output();
  EXPECT_NE(rig.Output().find("XYERROR"), std::string::npos) << rig.Output();
  peer->Kill();

  const long before = rig.agent->StatusKiB("voluntary_ctxt_switches:");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LE(rig.agent->StatusKiB("voluntary_ctxt_switches:") - before, 3);

  ASSERT_TRUE(rig.Request("T after"));
  EXPECT_TRUE(
      rig.agent->WaitForStderr("ZOVEVERU ERROR: failed to write characters to serial port\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Transfers, ServerEnds, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "MidUY" : "MidDY"; });

// ---- Start-up failures -------------------------------------------------------------------------

// Each fails start-up with the open's message, then the reason, within its time limit.
TEST(NetStartUp, FailuresAreReportedWithTheirReasonWithinTheirLimits) {
  ScratchDir dir;
  int refusedPort = 0;
  close(LoopbackSocket(-1, &refusedPort));  // bound and let go: nothing listens there
  // A listener with no room: one connection already waits in its queue, so a SYN goes
  // unanswered.
  int fullPort = 0;
  int full = LoopbackSocket(0, &fullPort);
  int queued = ConnectLoopback(fullPort);
  int mutePort = 0;
  int mute = LoopbackSocket(4, &mutePort);  // accepts (in the kernel) and never says a word
  const std::string local = "127.0.0.1:";
  struct Case {
    std::string address;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"rfc2217://" + local + std::to_string(refusedPort), "connection refused (127.0.0.1 port"},
      {"tcp://" + local + std::to_string(refusedPort), "connection refused"},
      {"rfc2217://no-such-host.invalid:3001", "cannot find host no-such-host.invalid"},
      {"tcp://" + local + std::to_string(fullPort), "no connection within 5 s"},
      {"rfc2217://" + local + std::to_string(mutePort), "did not complete the telnet negotiation"},
      {"rfc2217://lab1", "not a network port address"},
      {"tcp://[::1:3001", "not a network port address"},
  };
  // An IPv6 address in brackets, where the machine has IPv6 loopback.
  if (int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); v6 >= 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof a;
    if (bind(v6, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(v6, reinterpret_cast<sockaddr*>(&a), &size) == 0)
      cases.push_back(
          {"tcp://[::1]:" + std::to_string(ntohs(a.sin6_port)), "connection refused (::1 port"});
    close(v6);  // bound and let go, as above
  }
  std::vector<std::unique_ptr<AgentProcess>> agents;
  for (const Case& c : cases)
    agents.push_back(std::make_unique<AgentProcess>(std::vector<std::string>{"COM1"},
                                                    Env{{"ZOVEVERU_COM1", c.address}}));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].address);
    const std::string expected =
        "ZOVEVERU ERROR: failed to open serial port\r\nCOM1 (" + cases[i].address + "): ";
    EXPECT_TRUE(agents[i]->WaitForStderr(cases[i].reason)) << agents[i]->Stderr();
    EXPECT_EQ(agents[i]->Stderr().rfind(expected, 0), 0u) << agents[i]->Stderr();
    EXPECT_EQ(agents[i]->Stdout(), "");
  }
  close(queued);
  close(full);
  close(mute);
}

// ---- A hostile server --------------------------------------------------------------------------

// The test plays an RFC 2217 server that offers and asks for options nobody wants, sends
// notifications and subnegotiations too long for any buffer, and answers a settings request
// split at every awkward place: the agent refuses what telnet says it must and takes the data
// whole.
TEST(NetHostileServer, TelnetItMustRefuseIsRefusedAndDataComesThroughWhole) {
  int port = 0;
  int listener = LoopbackSocket(1, &port);
  AgentProcess agent({"COM1", "9600"},
                     Env{{"ZOVEVERU_COM1", "rfc2217://127.0.0.1:" + std::to_string(port)}});
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  TestEnd server(fd);
  const std::string iac = "\xff";
  auto sb = [](uint8_t command, const std::string& value) {
    return Subnegotiation(command, value);
  };
  ASSERT_TRUE(server.Write(iac + "\xfb\x18" + iac + "\xfd\x1f" + iac + "\xfb\x01" + iac + "\xf1" +
                           sb(107, std::string(1, '\0')) + iac + "\xfa\x05" +
                           std::string(300, 'x') + iac + "\xf0"));
  // The agent's offers and requests, then its answers to ours.
  ASSERT_TRUE(server.WaitFor(iac + "\xfb\x2c"));
  ASSERT_TRUE(server.WaitFor(iac + "\xfe\x18"));  // DONT TERMINAL-TYPE
  ASSERT_TRUE(server.WaitFor(iac + "\xfc\x1f"));  // WONT NAWS
  ASSERT_TRUE(server.WaitFor(iac + "\xfe\x01"));  // DONT ECHO
  ASSERT_TRUE(
      server.Write(std::string("\xff\xfd\0\xff\xfb\0\xff\xfd\x03\xff\xfb\x03\xff\xfd\x2c", 15)));
  // The settings query: the answers split at every awkward place, a doubled 0xFF inside.
  ASSERT_TRUE(server.WaitFor(sb(5, std::string(1, '\0'))))
      << ::testing::PrintToString(server.Received()) << agent.Stderr();
  const std::string answers = sb(101, std::string("\0\0\xff\xff\0", 5)) + sb(102, "\x08") +
                              sb(103, "\x01") + sb(104, "\x01") + sb(105, "\x01");
  for (char c : answers) ASSERT_TRUE(server.Write(std::string(1, c)));
  // 9600 bit/s is asked for and confirmed: a server that confirmed another rate would fail the
  // open, as a refused setting does on any device.
  ASSERT_TRUE(server.WaitFor(sb(1, std::string("\0\0\x25\x80", 4))));
  ASSERT_TRUE(server.Write(sb(101, std::string("\0\0\x25\x80", 4))));
  ASSERT_TRUE(server.WaitFor(sb(5, "\x02")));  // XON/XOFF, the agent's default
  ASSERT_TRUE(server.Write(sb(105, "\x02")));
  ASSERT_TRUE(server.WaitFor(sb(12, "\x01")));  // the purge of the open, answered
  ASSERT_TRUE(server.Write(sb(112, "\x01")));
  ASSERT_TRUE(agent.WaitForOutput("READY\n\n")) << agent.Stderr();
  // DTR and RTS raised, never answered (as ser2net on a pty never does), and the open went on.
  EXPECT_TRUE(server.WaitFor(sb(5, "\x08")));
  EXPECT_TRUE(server.WaitFor(sb(5, "\x0b")));
  ASSERT_TRUE(server.Write("a" + iac + iac + "b" + iac + "\xf1" + "c" + sb(106, "\x60") + "d"));
  EXPECT_TRUE(
      agent.WaitForOutput("READY\n\na\xff"
                          "bcd"));
  ASSERT_TRUE(agent.Send(std::string("T \xff\x04", 4)));
  EXPECT_TRUE(server.WaitFor(iac + iac));
  close(listener);
}

}  // namespace
