// The real binary moving files to and from lrzsz (rx, rb, sx, sb) over a null modem: every
// protocol, both directions, the block-size edges, large files, throttled lines, and a session of
// several requests with the echo between them. The agent has end A's pty slave as COM1; lrzsz
// runs on end B's socket, in a scratch directory of its own. Status lines are compared byte for
// byte, terminators included, and every file byte for byte.
//
// The agent runs with -tandem, as a user moving binary files would: with XON/XOFF on, the echo
// between transfers swallows those two bytes. One test keeps the default XON/XOFF on to show that
// transfers carry them anyway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace {

using namespace zvtest;
namespace fs = std::filesystem;

const std::string kBanner = "READY\n\n";
const std::string kTerminator("\n\r\0", 3);
std::string Line(const std::string& text) { return text + kTerminator; }
std::string Number(long long n) { return std::to_string(n); }

constexpr size_t kShort = 128;
constexpr size_t kLong = 1024;
constexpr char kSub = 0x1A;

// A directory for the agent (the test process's working directory while it lives, since the
// agent inherits it) and one for the peer.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "zv-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    fs::create_directory(agent());
    fs::create_directory(peer());
    previous_ = fs::current_path();
    fs::current_path(agent());
  }
  ~Scratch() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
    fs::remove_all(root_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  fs::path agent() const { return root_ / "agent"; }
  fs::path peer() const { return root_ / "peer"; }

 private:
  fs::path root_;
  fs::path previous_;
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The file's bytes, or a marker no test data equals when it does not exist.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<no file " + path.string() + ">";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Byte for byte, without printing megabytes when they differ.
::testing::AssertionResult HoldsExactly(const fs::path& path, const std::string& expected) {
  const std::string got = ReadFile(path);
  if (got == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << path << ": " << got.size() << " bytes, expected "
                                       << expected.size() << "; first difference at " << at;
}

// Random bytes that start with the ones a transfer could mistake for control: CAN first (the
// whole of a one-byte file), then NUL, XON, XOFF, SUB, EOT, ACK, NAK, SOH, STX, 'C'.
std::string TestData(size_t size, uint32_t seed) {
  static const char kTricky[] = {0x18, 0x00, 0x11, 0x13, 0x1A, 0x04, 0x06, 0x15, 0x01, 0x02, 'C'};
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i)
    data[i] = i < sizeof kTricky ? kTricky[i] : static_cast<char>(random() & 0xFF);
  return data;
}

// A modification time long past, for the sender's copy of a file: a YMODEM download keeps it.
constexpr time_t kSendersTime = 1000000000;
void SetModified(const fs::path& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
}
time_t Modified(const fs::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

std::string PaddedTo(const std::string& data, size_t length) {
  return data + std::string(length - data.size(), kSub);
}

// The agent's upload blocks: 1 KiB ones while a whole 1 KiB remains (1K and YMODEM), then 128.
struct AgentBlocks {
  long long long_;
  long long short_;
  long long total() const { return long_ + short_; }
  size_t bytes() const {
    return static_cast<size_t>(long_) * kLong + static_cast<size_t>(short_) * kShort;
  }
};
AgentBlocks AgentUploadBlocks(size_t size, bool use1k) {
  long long longBlocks = use1k ? static_cast<long long>(size / kLong) : 0;
  size_t rest = size - static_cast<size_t>(longBlocks) * kLong;
  return {longBlocks, static_cast<long long>((rest + kShort - 1) / kShort)};
}

// lrzsz's senders, as they behave: with -k a 1 KiB block while more than 896 bytes remain, else
// (and always without -k) 128-byte blocks.
std::vector<size_t> LrzszBlocks(size_t size, bool oneK) {
  std::vector<size_t> blocks;
  for (size_t left = size; left > 0;) {
    size_t block = oneK && left > kLong - kShort ? kLong : kShort;
    blocks.push_back(block);
    left -= std::min(block, left);
  }
  return blocks;
}

// Everything an upload reports when nothing goes wrong.
std::string UploadLines(char protocol, size_t size) {
  const bool batch = protocol == 'Y';
  const AgentBlocks blocks = AgentUploadBlocks(size, protocol != 'X');
  std::string s = Line("XY send: Waiting for remote") +
                  Line("XY send: " + Number(blocks.long_) + " 1024 and " + Number(blocks.short_) +
                       " 128 byte packets") +
                  Line("XY send: " + Number(blocks.total()) + " total packets");
  for (long long i = batch ? 0 : 1; i <= blocks.total(); ++i)
    s += Line("XY send: Packet " + Number(i));
  s += Line("XY send: Transfer complete");
  if (batch)
    s += Line("XY send: Waiting for remote") + Line("XY send: Empty File") +
         Line("XY send: Packet 0") + Line("XY send: Batch transfer complete");
  return s + Line("XY send: END");
}

// Everything a download reports when nothing goes wrong: the last Packet line is the wait that
// the EOT ends. YMODEM's count assumes 1 KiB blocks, whatever the sender then uses.
std::string DownloadLines(char protocol, const std::string& name, size_t size, size_t blocks) {
  std::string s = Line("XY receive: Waiting for remote");
  if (protocol == 'Y')
    s += Line("XY receive: Packet 0") + Line("XY receive: File " + name) +
         Line("XY receive: " + Number(AgentUploadBlocks(size, true).total()) + " total packets");
  for (size_t i = 1; i <= blocks + 1; ++i)
    s += Line("XY receive: Packet " + Number(static_cast<long long>(i)));
  return s + Line("XY receive: Transfer complete") + Line("XY receive: END");
}

// One agent on its own null modem, with lrzsz peers taking turns on the far end.
struct Session {
  Scratch dirs;
  NullModem modem{EndKind::Pty, EndKind::Socket};
  std::unique_ptr<AgentProcess> agent;
  size_t mark = 0;  // how much of the agent's standard output the test has looked at

  ::testing::AssertionResult Start(const std::vector<std::string>& args = {"COM1", "-tandem"}) {
    agent = std::make_unique<AgentProcess>(args, Env{{"ZOVEVERU_COM1", modem.SlavePath(Side::A)}});
    if (Through(kBanner) == kBanner) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no banner; stderr: " << agent->Stderr();
  }
  std::unique_ptr<PeerProcess> Peer(const std::vector<std::string>& argv) {
    return std::make_unique<PeerProcess>(modem.PeerFd(Side::B), argv, dirs.peer().string());
  }
  bool Request(const std::string& text) { return agent->Send(text + '\x04'); }
  bool Appears(const std::string& text, Clock::duration timeout = kPatience) const {
    const size_t from = mark;
    return agent->WaitForOutput(
        [&](const std::string& out) { return out.find(text, from) != std::string::npos; }, timeout);
  }
  // The agent's output from the mark through the first `last` after it; the mark moves past it.
  std::string Through(const std::string& last, Clock::duration timeout = kPatience) {
    const bool found = Appears(last, timeout);
    const std::string out = agent->Stdout();
    const size_t from = mark;
    if (!found) {
      mark = out.size();
      return out.substr(from) + "<still waiting>";
    }
    mark = out.find(last, from) + last.size();
    return out.substr(from, mark - from);
  }
  // Nothing after the mark: the output is exactly what the test has looked at.
  std::string Unexamined() const { return agent->Stdout().substr(mark); }
};

enum class Way { Upload, Download };

// How lrzsz takes part in one kind of transfer.
struct Kind {
  const char* name;
  Way way;
  char protocol;                     // the request's protocol letter
  std::vector<std::string> program;  // lrzsz's command; the file name follows where `named`
  bool named;
  bool oneK;  // a sender given -k
};

const Kind kUploadX{"UploadXmodem", Way::Upload, 'X', {"rx", "-c"}, true, false};
// Without -c, rx asks for the additive checksum: the agent follows its NAK.
const Kind kUploadXChecksum{"UploadXmodemToChecksumReceiver", Way::Upload, 'X', {"rx"}, true, false};
const Kind kUpload1K{"UploadXmodem1K", Way::Upload, '1', {"rx", "-c"}, true, false};
const Kind kUploadY{"UploadYmodem", Way::Upload, 'Y', {"rb"}, false, false};
const Kind kDownloadX{"DownloadXmodem", Way::Download, 'X', {"sx"}, true, false};
const Kind kDownloadX1K{"DownloadXmodemFrom1KSender", Way::Download, 'X', {"sx", "-k"}, true, true};
const Kind kDownloadY{"DownloadYmodem", Way::Download, 'Y', {"sb"}, true, false};
const Kind kDownloadY1K{"DownloadYmodemFrom1KSender", Way::Download, 'Y', {"sb", "-k"}, true, true};

// The agent does not ask for the end of a YMODEM batch, so sb would wait for that, time out and
// send more. It goes once it has taken the last ACK (it reports the bytes sent then), which would
// otherwise be left on the line for the next peer.
void StopBatchSender(PeerProcess& sb) {
  EXPECT_TRUE(sb.WaitForStderr("Bytes Sent")) << sb.Stderr();
  sb.Kill();
}

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// One file through one kind of transfer, checked whole: every status line, the file on the
// receiving side, and the peer's verdict where it gives one.
void Transfer(Session& s, const Kind& kind, const std::string& name, const std::string& data,
              Clock::duration patience = kPatience) {
  std::vector<std::string> argv = kind.program;
  if (kind.named) argv.push_back(name);
  const std::string letter(1, kind.protocol);

  if (kind.way == Way::Upload) {
    WriteFile(s.dirs.agent() / name, data);
    ASSERT_TRUE(s.Request("U" + letter + " " + name));
    // The receiver starts only once the agent has emptied its input and waits, so that its first
    // 'C' is not thrown away with whatever came before.
    ASSERT_TRUE(s.Appears(Line("XY send: Waiting for remote"))) << s.Unexamined();
    auto receiver = s.Peer(argv);
    EXPECT_EQ(s.Through(Line("XY send: END"), patience), UploadLines(kind.protocol, data.size()));
    // lrzsz writes out the file as it exits.
    EXPECT_EQ(receiver->Wait(patience), 0) << receiver->Stderr();
    const std::string expected =
        kind.protocol == 'Y'
            ? data
            : PaddedTo(data, AgentUploadBlocks(data.size(), kind.protocol == '1').bytes());
    EXPECT_TRUE(HoldsExactly(s.dirs.peer() / name, expected));
    return;
  }

  WriteFile(s.dirs.peer() / name, data);
  SetModified(s.dirs.peer() / name, kSendersTime);
  const time_t requested = std::time(nullptr);
  // Senders wait for the receiver's first 'C', so they can start before the request.
  auto sender = s.Peer(argv);
  ASSERT_TRUE(s.Request("D" + letter + (kind.protocol == 'Y' ? "" : " " + name)));
  const std::vector<size_t> blocks = LrzszBlocks(data.size(), kind.oneK);
  EXPECT_EQ(s.Through(Line("XY receive: END"), patience),
            DownloadLines(kind.protocol, name, data.size(), blocks.size()));
  size_t wire = 0;
  for (size_t b : blocks) wire += b;
  const std::string expected = kind.protocol == 'Y' ? data : PaddedTo(data, wire);
  EXPECT_TRUE(HoldsExactly(s.dirs.agent() / name, expected));
  // sb gives the file's time in block 0; XMODEM carries none, so the file has the time it was
  // written.
  if (kind.protocol == 'Y') {
    EXPECT_EQ(Modified(s.dirs.agent() / name), kSendersTime);
  } else {
    EXPECT_GE(Modified(s.dirs.agent() / name), requested - 1);
  }
  if (kind.protocol == 'X') {
    EXPECT_EQ(sender->Wait(patience), 0) << sender->Stderr();
  } else {
    StopBatchSender(*sender);
  }
}

// ---- Every protocol and direction across the block-size edges ----------------------------------

class AcrossSizes : public ::testing::TestWithParam<Kind> {};

TEST_P(AcrossSizes, FilesArriveWholeAndEveryStatusLineIsExact) {
  const Kind& kind = GetParam();
  Session s;
  ASSERT_TRUE(s.Start());
  for (size_t size : {0, 1, 127, 128, 129, 1023, 1024, 1025}) {
    SCOPED_TRACE("size " + std::to_string(size));
    Transfer(s, kind, "file-" + std::to_string(size) + ".bin",
             TestData(size, static_cast<uint32_t>(size)));
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(s.Unexamined(), "") << "nothing between or after the transfers";
  EXPECT_EQ(s.agent->Stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, AcrossSizes,
                         ::testing::Values(kUploadX, kUploadXChecksum, kUpload1K, kUploadY, kDownloadX, kDownloadX1K,
                                           kDownloadY, kDownloadY1K),
                         [](const auto& p) { return std::string(p.param.name); });

// A megabyte and a bit: the block counter wraps many times, and the tail is a partial block.
TEST(LrzszLarge, AMegabyteEachWay) {
  const size_t kSize = (1u << 20) + 321;
  for (const Kind* kind : {&kUpload1K, &kDownloadY1K}) {
    SCOPED_TRACE(kind->name);
    Session s;
    ASSERT_TRUE(s.Start());
    Transfer(s, *kind, "large.bin", TestData(kSize, 7), std::chrono::minutes(5));
  }
}

// ---- Line settings ------------------------------------------------------------------------------

// With the default XON/XOFF on, a file full of XON and XOFF still moves both ways: the download
// turns the flow control off for its duration and back on after.
TEST(LrzszLineSettings, TransfersCarryXonAndXoffWithFlowControlOn) {
  std::string data = TestData(3000, 11);
  for (size_t i = 0; i < data.size(); i += 2) data[i] = i % 4 == 0 ? 0x11 : 0x13;
  Session s;
  ASSERT_TRUE(s.Start({"COM1"}));
  Transfer(s, kUpload1K, "up.bin", data);
  Transfer(s, kDownloadX1K, "down.bin", data);
  termios t = s.modem.SlaveTermios(Side::A);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF)) << "restored";
}

// Real time, on a line that runs at the rate the agent was told: its waits must outlast what the
// line takes to carry a block.
struct Throttled {
  const char* name;
  uint32_t rate;
  std::vector<std::string> args;
  const Kind* upload;
  size_t uploadSize;
  const Kind* download;
  size_t downloadSize;
};

void PrintTo(const Throttled& c, std::ostream* out) { *out << c.name; }

class OnAThrottledLine : public ::testing::TestWithParam<Throttled> {};

TEST_P(OnAThrottledLine, BothWays) {
  const Throttled& c = GetParam();
  Session s;
  s.modem.SetRate(c.rate);
  ASSERT_TRUE(s.Start(c.args));
  const auto patience = std::chrono::minutes(3);
  Transfer(s, *c.upload, "up.bin", TestData(c.uploadSize, 3), patience);
  Transfer(s, *c.download, "down.bin", TestData(c.downloadSize, 5), patience);
}

INSTANTIATE_TEST_SUITE_P(
    Lrzsz, OnAThrottledLine,
    ::testing::Values(
        // 1920 bytes a second: 1 KiB blocks take half a second each.
        Throttled{"At19200", 19200, {"COM1", "19200", "-tandem"},  //
                  &kUpload1K, 6000, &kDownloadY1K, 5000},
        // 240 bytes a second, the default rate: a 1 KiB block takes 4.3 s of the 6.4 s wait.
        Throttled{"At2400", 2400, {"COM1", "-tandem"}, &kUpload1K, 1024, &kDownloadX, 600}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Several requests to one agent --------------------------------------------------------------

// A session as a host runs it: the far side talks, a file goes up, the far side talks again, a file
// comes down under the name its sender gives, and text goes out and is echoed back. Between
// requests the agent's output is exactly the far side's bytes.
TEST(LrzszSession, RequestsAndEchoTakeTurns) {
  Session s;
  ASSERT_TRUE(s.Start());

  auto greeter = s.Peer({"sh", "-c", "printf 'far side: hello\\r\\n'"});
  EXPECT_EQ(s.Through("hello\r\n"), "far side: hello\r\n");
  EXPECT_EQ(greeter->Wait(), 0);

  Transfer(s, kUploadY, "report.bin", TestData(3000, 21));

  auto talker = s.Peer({"sh", "-c", "printf 'between transfers\\r\\n'"});
  EXPECT_EQ(s.Through("transfers\r\n"), "between transfers\r\n");
  EXPECT_EQ(talker->Wait(), 0);

  // sb sends "sub/log.bin": the agent keeps the last component, in its own directory, and the
  // name in the request plays no part.
  const std::string log = TestData(2500, 22);
  fs::create_directory(s.dirs.peer() / "sub");
  WriteFile(s.dirs.peer() / "sub" / "log.bin", log);
  {
    auto sender = s.Peer({"sb", "-k", "-f", "sub/log.bin"});
    ASSERT_TRUE(s.Request("DY request-name.bin"));
    EXPECT_EQ(s.Through(Line("XY receive: END")),
              DownloadLines('Y', "log.bin", log.size(), LrzszBlocks(log.size(), true).size()));
    StopBatchSender(*sender);
  }
  EXPECT_TRUE(HoldsExactly(s.dirs.agent() / "log.bin", log));
  EXPECT_FALSE(fs::exists(s.dirs.agent() / "request-name.bin"));
  EXPECT_FALSE(fs::exists(s.dirs.agent() / "sub"));

  {
    auto echo = s.Peer({"cat"});
    ASSERT_TRUE(s.Request("T echo me\r\n"));
    EXPECT_EQ(s.Through("echo me\r\n"), "echo me\r\n");
  }
  EXPECT_EQ(s.Unexamined(), "");
  EXPECT_EQ(s.agent->Stderr(), "");
}

}  // namespace
