// Faults on the line and on the disk, through the real binary. The agent has end A's pty as
// COM1 and runs in a scratch directory; lrzsz (sx, sb, rx, rb) is the far side on a socket end,
// in a directory of its own, and the null modem damages the traffic between them. Where a case
// needs the far side to act at an exact point of the transfer, the test plays it on a pty end.
//
// Every case ends one of two ways: the file arrives byte for byte, or the transfer ends with
// its failure line and its END line and the agent goes on serving requests. Never "Transfer
// complete" over differing bytes, never a hang, never a crash.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/agent_rig.h"

namespace {

using namespace zvtest;
namespace fs = std::filesystem;

// Long enough for the slowest case on a loaded machine, far short of a hang.
constexpr auto kTransferPatience = std::chrono::seconds(120);
// A long wait lasts 6.4 s at the agent's default 2400 bit/s; this makes it 1.9 s where a case
// has to sit one out, still far longer than any pause of a working peer. Cases that rely on
// lrzsz asking again for a block before the agent's long wait runs out leave the agent
// unscaled.
const std::string kShortWaits = "0.3";

enum class Way { Upload, Download };
enum class Proto { X128, X1K, Ymodem };

const char* const kName = "data.bin";

char Letter(Way way, Proto proto) {
  if (proto == Proto::Ymodem) return 'Y';
  return way == Way::Upload && proto == Proto::X1K ? '1' : 'X';
}

// lrzsz in binary mode. Its receivers ask again for a block that is missing a byte after about
// two seconds, well inside the agent's unscaled long wait.
std::vector<std::string> PeerCommand(Way way, Proto proto) {
  if (way == Way::Upload)
    return proto == Proto::Ymodem ? std::vector<std::string>{"rb", "-b"}
                                  : std::vector<std::string>{"rx", "-c", "-b", kName};
  if (proto == Proto::Ymodem) return {"sb", "-b", kName};
  if (proto == Proto::X1K) return {"sx", "-b", "-k", kName};
  return {"sx", "-b", kName};
}

// A file's bytes, or nothing for what is not a regular file (a link to /dev/full reads for ever).
std::string ReadIfRegular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error)) ? ReadFile(path) : std::string();
}

// XMODEM carries no length: a file arrives with the sender's SUB fill to the end of its last
// block. Anything but that fill, or fill past a block, is damage.
::testing::AssertionResult SameFile(const std::string& got, const std::string& sent, bool padded) {
  std::string fill = got.size() > sent.size() ? got.substr(sent.size()) : std::string();
  bool ok = got.size() >= sent.size() && got.compare(0, sent.size(), sent) == 0 &&
            (padded ? got.size() % 128 == 0 && fill.size() < 1024 &&
                          fill.find_first_not_of(kSub) == std::string::npos
                    : fill.empty());
  if (ok) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < sent.size() && got[at] == sent[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes for " << sent.size()
                                       << ", first difference at " << at;
}

// What a failed download leaves: the blocks that were accepted, nothing else.
::testing::AssertionResult PrefixOfSent(const std::string& got, const std::string& sent) {
  for (size_t i = 0; i < got.size(); ++i) {
    char expected = i < sent.size() ? sent[i] : kSub;
    if (got[i] != expected)
      return ::testing::AssertionFailure() << "byte " << i << " of " << got.size() << " differs";
  }
  return ::testing::AssertionSuccess();
}

// Bytes a line with XON/XOFF on would take for itself, and NULs, among every other value.
std::string FlowControlBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  for (int i = 0; i < 300; ++i) s += std::string("\x13\x11\x00\x13", 4);
  return s + Pattern(500) + std::string(200, '\0') + std::string(100, '\x13');
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What the agent sends for its next request, its first bytes after the transfer.
const std::string kNextRequest = "next request";

// The agent, after whatever happened, takes its next request and echoes the port again. With
// the peer gone, the test looks at what the agent put on the line, and writes into the socket
// itself. Once the request's text is on the line, so is everything the agent wrote before it:
// a pty hands its writer's bytes over in order, and a write returns before the relay takes them.
void ExpectServesNextRequest(AgentRig& rig, bool farSideUp) {
  ASSERT_TRUE(rig.Request("T " + kNextRequest));
  EXPECT_TRUE(
      Eventually([&] { return EndsWith(rig.modem.SentBytes(Dir::AtoB), kNextRequest); }))
      << "the T request did not go out";
  if (farSideUp) {
    const std::string probe = "echo goes on";
    ASSERT_EQ(send(rig.modem.PeerFd(Side::B), probe.data(), probe.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(probe.size()));
    EXPECT_TRUE(rig.agent->WaitForOutput(probe)) << "no echo after the transfer";
  }
  EXPECT_EQ(rig.agent->Stderr(), "");
  EXPECT_TRUE(rig.agent->Alive());
}

struct LineCase {
  const char* name;
  Way way;
  Proto proto;
  // Armed before the transfer starts, so byte counts start at the transfer's first byte.
  std::function<void(NullModem&)> arm = [](NullModem&) {};
  // Empty: the file arrives whole. Otherwise the transfer fails with one of these lines.
  std::vector<std::string> failure = {};
  // A line that shows the fault was met and got past, for the cases that recover.
  std::string proof = {};
  std::string scale = {};
  std::vector<std::string> args = {"COM1"};
  // With the peer running: what the test does to it.
  std::function<void(AgentRig&, PeerProcess&)> during = {};
  bool hangsUp = false;  // the far side is gone afterwards
  std::string content = Pattern(3000);
  // Disk faults: the agent's start, what is done to its directory first, and what to check of
  // it afterwards. The check runs once the agent has served its next request, so that all it
  // put on the line during the transfer is on the record.
  std::vector<std::string> wrapper = {};
  std::function<void(AgentRig&)> prepare = {};
  std::function<void(AgentRig&, const std::string& kept)> check = {};
};

void RunLineCase(const LineCase& c) {
  SCOPED_TRACE(c.name);
  AgentRig rig(EndKind::Socket);
  Env env;
  if (!c.scale.empty()) env.push_back({"ZOVEVERU_TIME_SCALE", c.scale});
  ASSERT_TRUE(rig.Start(c.args, env, c.wrapper));
  const termios before = rig.modem.SlaveTermios(Side::A);
  ScratchDir peerDir;
  const bool upload = c.way == Way::Upload;
  const std::string request =
      std::string(upload ? "U" : "D") + Letter(c.way, c.proto) + " " + kName;
  const std::string complete =
      upload ? "XY send: Transfer complete" : "XY receive: Transfer complete";
  const std::string end = upload ? "XY send: END" : "XY receive: END";

  if (c.prepare) c.prepare(rig);
  c.arm(rig.modem);
  std::unique_ptr<PeerProcess> peer;
  auto startPeer = [&] {
    peer = std::make_unique<PeerProcess>(rig.modem.PeerFd(Side::B), PeerCommand(c.way, c.proto),
                                         peerDir.Path().string());
  };
  if (upload) {
    WriteFile(rig.cwd / kName, c.content);
    ASSERT_TRUE(rig.Request(request));
    // The agent flushes its input first: a start request sent before that would be lost.
    ASSERT_TRUE(rig.WaitForLine("XY send: Waiting for remote"));
    startPeer();
  } else {
    WriteFile(peerDir / kName, c.content);
    startPeer();  // it waits for the agent's start request
    ASSERT_TRUE(rig.Request(request));
  }
  if (c.during) c.during(rig, *peer);
  ASSERT_TRUE(rig.WaitForLine(end, kTransferPatience));
  std::vector<std::string> lines = rig.LinesThrough(end);
  // The agent has closed a file it received by its END line; lrzsz has closed one by its exit.
  auto received = [&] { return ReadIfRegular((upload ? peerDir.Path() : rig.cwd) / kName); };
  const bool padded = c.proto != Proto::Ymodem;

  ASSERT_GE(lines.size(), 2u) << rig.Output();
  if (c.failure.empty()) {
    const bool batch = upload && c.proto == Proto::Ymodem;
    EXPECT_EQ(lines.end()[-2], batch ? "XY send: Batch transfer complete" : complete)
        << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), complete), lines.end());
    if (!c.proof.empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.proof), lines.end())
          << "the fault never hit: " << ::testing::PrintToString(lines);
    }
    if (c.way == Way::Download && c.proto == Proto::Ymodem) {
      // The agent takes one file a request; a second request takes the end of the batch, and
      // the sender is done. A sender that met noise may have sent an EOT more than the agent
      // needed (one for each NAK it took as meant for it); that belongs to the echo between the
      // requests. sb has sent them all once it reports the file sent, so text put into its
      // socket then comes after them: the second request waits for its echo.
      ASSERT_TRUE(peer->WaitForStderr("Bytes Sent")) << peer->Stderr();
      const std::string after = "<after the sender's last EOT>";
      ASSERT_EQ(send(rig.modem.PeerFd(Side::B), after.data(), after.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(after.size()));
      ASSERT_TRUE(rig.agent->WaitForOutput(after));
      ASSERT_TRUE(rig.Request("DY"));
      ASSERT_TRUE(rig.WaitForLine("XY receive: END"));
      EXPECT_EQ(rig.Lines(), (std::vector<std::string>{"XY receive: Waiting for remote",
                                                       "XY receive: Packet 0",
                                                       "XY receive: Batch transfer complete",
                                                       "XY receive: END"}));
    }
    EXPECT_EQ(peer->Wait(), 0) << peer->Stderr();
    EXPECT_TRUE(SameFile(received(), c.content, padded));
  } else {
    std::vector<std::string> tail(lines.end() - std::min<size_t>(lines.size(), upload ? 3 : 2),
                                  lines.end());
    EXPECT_NE(std::find(c.failure.begin(), c.failure.end(), tail.front()), c.failure.end())
        << ::testing::PrintToString(lines);
    if (upload) {
      EXPECT_EQ(tail[1], "XY send: Transfer failed");
    }
    EXPECT_EQ(std::find(lines.begin(), lines.end(), complete), lines.end());
    if (!upload) {
      EXPECT_TRUE(PrefixOfSent(received(), c.content));
    }
  }
  peer->Kill();
  for (Dir d : {Dir::AtoB, Dir::BtoA}) {
    rig.modem.ClearFaults(d);
    rig.modem.ResumeTaking(d);
  }
  ExpectServesNextRequest(rig, !c.hangsUp);
  if (c.check) c.check(rig, received());
  // The settings come back after the END line, and before the next request is taken.
  const termios after = rig.modem.SlaveTermios(Side::A);
  EXPECT_EQ(after.c_iflag, before.c_iflag) << "the line's input settings were not set back";
  EXPECT_EQ(after.c_cflag, before.c_cflag) << "the line's control settings were not set back";
}

// Byte offsets in the agent's blocks and in lrzsz's: 128-byte blocks are 133 bytes on the line,
// 1024-byte blocks 1029. A YMODEM file's block 0 is a 128-byte block.
constexpr uint64_t kShort = 133;
constexpr uint64_t kLong = 1029;

const std::vector<std::string> kSendSilence = {"XYERROR: Unexpected character"};
const std::vector<std::string> kReceiveSilence = {"XYERROR: Packet timeout",
                                                  "XYERROR: Timeout waiting for remote"};

// Kills the peer, or hangs up on it, once the line has carried `bytes` of `d` (armed with
// StopTakingAt): the rest of the file waits in its writer's buffers until the cut is made.
std::function<void(AgentRig&, PeerProcess&)> CutAfter(Dir d, size_t bytes, bool hangUp) {
  return [=](AgentRig& rig, PeerProcess& peer) {
    ASSERT_TRUE(rig.modem.WaitSent(d, bytes));
    if (hangUp)
      rig.modem.HangUp(Side::B);
    else
      peer.Kill();
    rig.modem.ResumeTaking(d);
  };
}

// What the agent put on the line after its last block, from byte `from` of the upload to its
// next request: `eots` EOTs, then `then` (YMODEM's end of the batch) or nothing.
std::function<void(AgentRig&, const std::string&)> EotsAfterBlocks(uint64_t from, size_t eots,
                                                                   const std::string& then = {}) {
  return [=](AgentRig& rig, const std::string&) {
    const std::string sent = rig.modem.SentBytes(Dir::AtoB);
    ASSERT_GE(sent.size(), from + kNextRequest.size());
    ASSERT_TRUE(EndsWith(sent, kNextRequest));
    const std::string tail = sent.substr(from, sent.size() - kNextRequest.size() - from);
    EXPECT_EQ(then.empty() ? tail : tail.substr(0, eots + then.size()),
              std::string(eots, kEot) + then);
  };
}

// A 0x04 put before the sender's byte `at`, where a block begins. The agent's NAK for it, its
// answer number `nak`, is kept from the sender: lrzsz would take it for that block's answer, send
// the block again and stay one answer behind to the end of the file, where whether its last
// EOT's ACK survives depends on timing.
std::function<void(NullModem&)> StrayEot(uint64_t at, uint64_t nak) {
  return [=](NullModem& m) {
    m.Insert(Dir::BtoA, at, std::string(1, kEot));
    m.Drop(Dir::AtoB, nak);
  };
}

// The stray 0x04 was met: besides the NAK before the final ACK, the agent sent one for it.
void AskedAboutAStrayEot(AgentRig& rig, const std::string&) {
  const std::string answers = rig.modem.SentBytes(Dir::AtoB);
  EXPECT_GE(std::count(answers.begin(), answers.end(), kNak), 2)
      << ::testing::PrintToString(answers);
}

TEST(LineFaults, UploadsToLrzsz) {
  const Dir out = Dir::AtoB;   // the agent's blocks
  const Dir back = Dir::BtoA;  // lrzsz's answers: C, then an ACK or NAK per block
  const LineCase cases[] = {
      {.name = "flipped bit in block 2", .way = Way::Upload, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.FlipBit(out, kShort + 60); },
       .proof = "XY send: Attempt 2\n"},
      {.name = "flipped bit in a 1K block", .way = Way::Upload, .proto = Proto::X1K,
       .arm = [&](NullModem& m) { m.FlipBit(out, kLong + 700, 7); },
       .proof = "XY send: Attempt 2\n"},
      {.name = "flipped bit in a YMODEM data block", .way = Way::Upload, .proto = Proto::Ymodem,
       .arm = [&](NullModem& m) { m.FlipBit(out, kShort + kLong + 300, 4); },
       .proof = "XY send: Attempt 2\n"},
      {.name = "three copies of a block corrupted in a row", .way = Way::Upload,
       .proto = Proto::X128,
       .arm =
           [&](NullModem& m) {
             for (uint64_t k = 1; k <= 3; ++k) m.FlipBit(out, k * kShort + 10 * k);
           },
       .proof = "XY send: Attempt 4\n"},
      // lrzsz asks for a bad first data block with another C, not a NAK; a reply other than
      // ACK, NAK or CAN ends the send.
      {.name = "flipped bit in the first data block", .way = Way::Upload, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.FlipBit(out, 60); },
       .failure = {"XYERROR: Unexpected character"}},
      {.name = "dropped byte in a block", .way = Way::Upload, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.Drop(out, kShort + 90); }, .proof = "XY send: Attempt 2\n"},
      {.name = "receiver falls silent", .way = Way::Upload, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.SilenceAfter(back, 3); }, .failure = kSendSilence,
       .scale = kShortWaits},
      {.name = "receiver cancels", .way = Way::Upload, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.Insert(back, 3, std::string(2, kCan)); },
       .failure = {"XY send: Transfer canceled by remote"}},
      {.name = "garbage before the start request", .way = Way::Upload, .proto = Proto::X128,
       .arm =
           [&](NullModem& m) {
             m.Insert(back, 0, std::string("+++ATH0\r\n\x06\x18\x04\xff\0 c", 15));
           }},
      {.name = "receiver killed mid-file", .way = Way::Upload, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.StopTakingAt(out, 3 * kShort); }, .failure = kSendSilence,
       .scale = kShortWaits, .during = CutAfter(out, 3 * kShort, false)},
      {.name = "receiver hangs up mid-file", .way = Way::Upload, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.StopTakingAt(out, 3 * kShort); }, .failure = kSendSilence,
       .scale = kShortWaits, .during = CutAfter(out, 3 * kShort, true), .hangsUp = true},
      // The end of the file. rx acknowledges the first EOT it gets; 3000 bytes are 24 blocks,
      // so the EOT is the line's byte 24 * 133, and its ACK lrzsz's 26th byte, after C and 24
      // ACKs. An EOT unanswered is sent once more, 8 long waits later; 16 end the upload. An
      // answer put in ahead of that ACK reaches the agent once rx is done with the EOT: rx takes
      // an EOT with more bytes behind it for noise, so an EOT sent again any sooner could meet
      // it there.
      {.name = "EOT lost", .way = Way::Upload, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.Drop(out, 24 * kShort); }, .scale = kShortWaits,
       .check = EotsAfterBlocks(24 * kShort, 2)},
      {.name = "the EOT's ACK lost", .way = Way::Upload, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.Drop(back, 25); }, .failure = {"XYERROR: EOT not acknowledged"},
       .scale = kShortWaits, .check = EotsAfterBlocks(24 * kShort, 2)},
      {.name = "NAK answering EOT", .way = Way::Upload, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.Insert(back, 25, std::string(1, kNak)); },
       .check = EotsAfterBlocks(24 * kShort, 2)},
      {.name = "CAN answering EOT", .way = Way::Upload, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.Insert(back, 25, std::string(2, kCan)); },
       .failure = {"XY send: Transfer canceled by remote"},
       .check = EotsAfterBlocks(24 * kShort, 1)},
      // rb takes the file once the EOT is acknowledged and asks with C for the next one; an EOT
      // sent again then is acknowledged anew. 3000 bytes in YMODEM are block 0, two 1 KiB blocks
      // and eight of 128: the EOT's ACK is rb's 14th byte.
      {.name = "the EOT's ACK lost in YMODEM", .way = Way::Upload, .proto = Proto::Ymodem,
       .arm = [&](NullModem& m) { m.Drop(back, 13); }, .scale = kShortWaits,
       .check = EotsAfterBlocks(kShort + 2 * kLong + 8 * kShort, 2,
                                std::string("\x01\x00\xff", 3))},
      {.name = "XON, XOFF and NUL in the data, XON/XOFF off", .way = Way::Upload,
       .proto = Proto::X128, .args = {"COM1", "-tandem"}, .content = FlowControlBytes()},
      // The send leaves flow control on; the receiver's answers hold neither byte.
      {.name = "XON, XOFF and NUL in the data, default line", .way = Way::Upload,
       .proto = Proto::X1K, .content = FlowControlBytes()},
  };
  for (const LineCase& c : cases) RunLineCase(c);
}

TEST(LineFaults, DownloadsFromLrzsz) {
  const Dir in = Dir::BtoA;    // lrzsz's blocks
  const Dir back = Dir::AtoB;  // the agent's answers
  const LineCase cases[] = {
      {.name = "flipped bit in block 2", .way = Way::Download, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.FlipBit(in, kShort + 60); }, .proof = "XY receive: Bad packet"},
      {.name = "flipped bit in a 1K block", .way = Way::Download, .proto = Proto::X1K,
       .arm = [&](NullModem& m) { m.FlipBit(in, kLong + 1000, 6); },
       .proof = "XY receive: Bad packet"},
      {.name = "flipped bit in YMODEM block 0", .way = Way::Download, .proto = Proto::Ymodem,
       .arm = [&](NullModem& m) { m.FlipBit(in, 3, 5); }, .proof = "XY receive: Bad packet"},
      {.name = "flipped bit in a YMODEM data block", .way = Way::Download, .proto = Proto::Ymodem,
       .arm = [&](NullModem& m) { m.FlipBit(in, kShort + 400, 3); },
       .proof = "XY receive: Bad packet"},
      {.name = "three copies of a block corrupted in a row", .way = Way::Download,
       .proto = Proto::X128,
       .arm =
           [&](NullModem& m) {
             for (uint64_t k = 1; k <= 3; ++k) m.FlipBit(in, k * kShort + 20 * k);
           },
       .proof = "XY receive: Bad packet"},
      {.name = "corrupted blocks one after another", .way = Way::Download, .proto = Proto::X128,
       .arm =
           [&](NullModem& m) {
             // Blocks 2, 3 and 4, the first copy of each.
             for (uint64_t k = 0; k < 3; ++k) m.FlipBit(in, kShort + k * 2 * kShort + 100);
           },
       .proof = "XY receive: Bad packet"},
      {.name = "ten corrupted copies", .way = Way::Download, .proto = Proto::X128,
       .arm =
           [&](NullModem& m) {
             for (uint64_t k = 1; k <= 10; ++k) m.FlipBit(in, k * kShort + 60, 2);
           },
       .failure = {"XYERROR: Packet timeout"}},
      {.name = "dropped byte in a block", .way = Way::Download, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.Drop(in, kShort + 90); },
       .failure = {"XYERROR: Packet timeout"}, .scale = kShortWaits},
      {.name = "sender falls silent inside a block", .way = Way::Download, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.SilenceAfter(in, 3 * kShort + 60); },
       .failure = {"XYERROR: Packet timeout"}, .scale = kShortWaits},
      {.name = "sender falls silent between blocks", .way = Way::Download, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.SilenceAfter(in, 3 * kShort); },
       .failure = {"XYERROR: Timeout waiting for remote"}, .scale = kShortWaits},
      {.name = "the agent's answers lost", .way = Way::Download, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.SilenceAfter(back, 3); },
       .failure = {"XYERROR: Timeout waiting for remote"}, .scale = kShortWaits},
      {.name = "sender cancels", .way = Way::Download, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.Insert(in, 3 * kShort, std::string(2, kCan)); },
       .failure = {"XY receive: Transfer canceled by remote"}},
      // Any byte answers the start request, and one that begins no block ends the receive.
      {.name = "garbage before the first block", .way = Way::Download, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.Insert(in, 0, "+++ATH0\r\n"); },
       .failure = {"XYERROR: Unexpected character"}},
      {.name = "sender killed mid-file", .way = Way::Download, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.StopTakingAt(in, 3 * kShort); }, .failure = kReceiveSilence,
       .scale = kShortWaits, .during = CutAfter(in, 3 * kShort, false)},
      {.name = "sender hangs up mid-file", .way = Way::Download, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.StopTakingAt(in, 3 * kShort); }, .failure = kReceiveSilence,
       .scale = kShortWaits, .during = CutAfter(in, 3 * kShort, true), .hangsUp = true},
      // A lone 0x04 where a header is due is asked about with a NAK, and the block that
      // follows is taken as usual; a block whose start byte is lost leaves its number, 0x04 for
      // block 4, in that place, and the byte after it ends the receive. Never "Transfer
      // complete" on a short file.
      // Before block 3: the agent has sent C and two ACKs.
      {.name = "stray 0x04 before a block", .way = Way::Download, .proto = Proto::X128,
       .arm = StrayEot(2 * kShort, 3), .check = AskedAboutAStrayEot},
      {.name = "start byte of block 4 lost", .way = Way::Download, .proto = Proto::X128,
       .arm = [&](NullModem& m) { m.Drop(in, 3 * kShort); },
       .failure = {"XYERROR: Unexpected character"}},
      {.name = "STX of 1K block 4 lost", .way = Way::Download, .proto = Proto::X1K,
       .arm = [&](NullModem& m) { m.Drop(in, 3 * kLong); },
       .failure = {"XYERROR: Unexpected character"}, .content = Pattern(6000)},
      // Before block 3, after block 0: C, ACK, C and two ACKs.
      {.name = "stray 0x04 before a YMODEM block", .way = Way::Download, .proto = Proto::Ymodem,
       .arm = StrayEot(3 * kShort, 5), .check = AskedAboutAStrayEot},
      {.name = "start byte of YMODEM block 4 lost", .way = Way::Download, .proto = Proto::Ymodem,
       .arm = [&](NullModem& m) { m.Drop(in, 4 * kShort); },
       .failure = {"XYERROR: Unexpected character"}},
      {.name = "XON, XOFF and NUL in the data, XON/XOFF off", .way = Way::Download,
       .proto = Proto::X128, .args = {"COM1", "-tandem"}, .content = FlowControlBytes()},
      // The receive turns flow control off for the transfer, and back on after it.
      {.name = "XON, XOFF and NUL in the data, default line", .way = Way::Download,
       .proto = Proto::Ymodem, .content = FlowControlBytes()},
      {.name = "XON, XOFF and NUL in 1K blocks, default line", .way = Way::Download,
       .proto = Proto::X1K, .content = FlowControlBytes()},
  };
  for (const LineCase& c : cases) RunLineCase(c);
}

// ---- The agent against itself ---------------------------------------------------------------

TEST(AgentToAgent, TheEotSentAgainCostsOneRoundTrip) {
  // One agent uploads to another over the null modem. The receiver answers the first EOT with
  // NAK and the second with ACK; the sender sends the second at once. The sender's long waits
  // are stretched, so that one sat out would show: its second EOT would come 8 long waits, over
  // a minute and a half, after the first.
  const std::string content = Pattern(5000, 3);
  for (const char letter : {'X', '1', 'Y'}) {
    SCOPED_TRACE(letter);
    const bool ymodem = letter == 'Y';
    AgentRig up;
    ASSERT_TRUE(up.Start({"COM1", "19200"}, {{"ZOVEVERU_TIME_SCALE", "4"}}));
    ScratchDir downDir;
    AgentProcess down({"COM1", "19200"}, {{"ZOVEVERU_COM1", up.modem.SlavePath(Side::B)}},
                      AgentBinary(), downDir.Path().string());
    ASSERT_TRUE(down.WaitForOutput("READY\n\n"));
    WriteFile(up.cwd / kName, content);
    ASSERT_TRUE(down.Send(std::string(ymodem ? "DY" : "DX ") + (ymodem ? "" : kName) + "\x04"));
    ASSERT_TRUE(up.Request(std::string("U") + letter + " " + kName));
    ASSERT_TRUE(up.WaitForLine("XY send: Transfer complete"));
    ASSERT_TRUE(down.WaitForOutput(StatusLine("XY receive: END")));
    if (ymodem) {
      // The receiver takes one file a request; the next one takes the end of the batch.
      size_t mark = down.Stdout().size();
      ASSERT_TRUE(down.Send("DY\x04"));
      ASSERT_TRUE(down.WaitForOutput([&](const std::string& out) {
        return out.find(StatusLine("XY receive: END"), mark) != std::string::npos;
      }));
    }
    ASSERT_TRUE(up.WaitForLine("XY send: END"));

    std::vector<std::string> sent = up.LinesThrough("XY send: END");
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.end()[-2],
              ymodem ? "XY send: Batch transfer complete" : "XY send: Transfer complete");
    std::vector<std::string> received = StatusLines(down.Stdout());
    EXPECT_NE(std::find(received.begin(), received.end(), "XY receive: Transfer complete"),
              received.end()) << ::testing::PrintToString(received);
    EXPECT_TRUE(SameFile(ReadFile(downDir.Path() / kName), content, !ymodem));

    // On the line: the last block, then EOT, NAK, EOT, ACK.
    const uint64_t k1 = letter == 'X' ? 0 : content.size() / 1024;
    const uint64_t k128 = (content.size() - k1 * 1024 + 127) / 128;
    const uint64_t blocks = (ymodem ? kShort : 0) + k1 * kLong + k128 * kShort;
    const std::vector<NullModem::Event> out = up.modem.Sent(Dir::AtoB);
    ASSERT_GE(out.size(), blocks + 2);
    EXPECT_EQ(out[blocks].byte, kEot);
    EXPECT_EQ(out[blocks + 1].byte, kEot);
    const std::string answers = up.modem.SentBytes(Dir::BtoA);
    EXPECT_NE(answers.find(std::string("\x06\x15\x06")), std::string::npos)
        << "the last block's ACK, then NAK and ACK for the two EOTs";
    EXPECT_LT(out[blocks + 1].at - out[blocks].at, std::chrono::seconds(10))
        << "the second EOT waited for something";
  }
}

// ---- Disk faults ----------------------------------------------------------------------------

void ExpectNothingBeside(const AgentRig& rig, const std::vector<std::string>& inCwd) {
  EXPECT_EQ(Names(rig.root.Path()), std::vector<std::string>{"cwd"});
  EXPECT_EQ(Names(rig.cwd), inCwd);
}

TEST(DiskFaults, DownloadsThatCannotBeWritten) {
  // Root writes wherever permissions say no, so the faults are ones that stop root too: a
  // working directory that is gone, a directory where the file should go, a link to a full
  // device (refused as every link is, and left as it was), a file-size limit.
  auto removeCwd = [](AgentRig& rig) { fs::remove_all(rig.cwd); };
  auto fullDisk = [](AgentRig& rig) { fs::create_symlink("/dev/full", rig.cwd / kName); };
  auto nothingLeft = [](AgentRig& rig, const std::string&) {
    EXPECT_EQ(Names(rig.root.Path()), std::vector<std::string>{});
  };
  auto onlyTheLink = [](AgentRig& rig, const std::string&) {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(rig.cwd / kName)));
    ExpectNothingBeside(rig, {kName});
  };
  const std::string content = Pattern(3000, 7);
  const LineCase cases[] = {
      {.name = "XMODEM, working directory removed", .way = Way::Download, .proto = Proto::X128,
       .failure = {std::string("XYERROR: Unable to open ") + kName}, .prepare = removeCwd,
       .check = nothingLeft},
      {.name = "YMODEM, working directory removed", .way = Way::Download, .proto = Proto::Ymodem,
       .failure = {std::string("XYERROR: Unable to open ") + kName}, .prepare = removeCwd,
       .check = nothingLeft},
      {.name = "XMODEM, the name is a directory", .way = Way::Download, .proto = Proto::X128,
       .failure = {std::string("XYERROR: Unable to open ") + kName},
       .prepare = [](AgentRig& rig) { fs::create_directory(rig.cwd / kName); },
       .check =
           [](AgentRig& rig, const std::string&) {
             EXPECT_TRUE(fs::is_empty(rig.cwd / kName));
             ExpectNothingBeside(rig, {kName});
           }},
      {.name = "XMODEM, a link to a full device", .way = Way::Download, .proto = Proto::X128,
       .failure = {std::string("XYERROR: Unable to open ") + kName}, .prepare = fullDisk,
       .check = onlyTheLink},
      {.name = "YMODEM, a link to a full device", .way = Way::Download, .proto = Proto::Ymodem,
       .failure = {std::string("XYERROR: Unable to open ") + kName}, .prepare = fullDisk,
       .check = onlyTheLink},
      // The limit falls inside block 2: the write stops short there, and the agent, which
      // ignores SIGXFSZ, lives to report it.
      {.name = "YMODEM, file-size limit", .way = Way::Download, .proto = Proto::Ymodem,
       .failure = {"XYERROR: Error on disk write"}, .content = content,
       .wrapper = {"prlimit", "--fsize=1500"},
       .check =
           [content](AgentRig& rig, const std::string& kept) {
             EXPECT_EQ(kept, content.substr(0, 1500));
             ExpectNothingBeside(rig, {kName});
           }},
  };
  for (const LineCase& c : cases) RunLineCase(c);
}

TEST(DiskFaults, UploadsThatCannotBeRead) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const fs::path& cwd)> prepare = [](const fs::path&) {};
  };
  std::vector<Case> cases = {
      {"no such file", "missing.bin"},
      {"a directory", "dir", [](const fs::path& cwd) { fs::create_directory(cwd / "dir"); }},
      // Opening a FIFO for reading would wait for a writer that never comes.
      {"a FIFO", "fifo",
       [](const fs::path& cwd) { ASSERT_EQ(mkfifo((cwd / "fifo").c_str(), 0600), 0); }},
      {"a name in a directory that does not exist", "nowhere/data.bin"},
  };
  // A file that cannot be opened for reading, for root too if the kernel has one to offer.
  if (geteuid() != 0) {
    cases.push_back({"a file without read permission", "locked", [](const fs::path& cwd) {
                       WriteFile(cwd / "locked", "secret");
                       fs::permissions(cwd / "locked", fs::perms::none);
                     }});
  } else if (const char* writeOnly = "/sys/bus/platform/uevent"; fs::exists(writeOnly)) {
    if (int fd = open(writeOnly, O_RDONLY); fd >= 0)
      close(fd);
    else
      cases.push_back({"a write-only kernel file", writeOnly});
  }
  for (const char letter : {'X', 'Y'}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " with " + letter);
      AgentRig rig;
      ASSERT_TRUE(rig.Start());
      TestEnd& far = rig.modem.Use(Side::B);
      c.prepare(rig.cwd);
      ASSERT_TRUE(rig.Request(std::string("U") + letter + " " + c.path));
      ASSERT_TRUE(rig.WaitForLine("XY send: END"));
      EXPECT_EQ(rig.Output(), StatusLine("XYERROR: Unable to open " + c.path) +
                                  StatusLine("XY send: Transfer failed") +
                                  StatusLine("XY send: END"));
      ASSERT_TRUE(rig.Request("T next"));
      EXPECT_TRUE(far.WaitFor("next"));
      EXPECT_EQ(far.Received(), "next") << "only the text request went out on the line";
    }
  }
}

TEST(DiskFaults, UploadedFileRemovedOrTruncatedMidway) {
  // The test is the receiver, so the file changes at a known point: after block 1. The agent
  // reads the file through a buffer of a few kilobytes, so the file is made larger than that.
  const std::string content = Pattern(40 * 1024 + 300, 11);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool completes;
  };
  const Case cases[] = {
      // The open file keeps its data when its name goes.
      {"removed", [](const fs::path& file) { fs::remove(file); }, true},
      {"truncated to nothing", [](const fs::path& file) { fs::resize_file(file, 0); }, false},
  };
  for (const char letter : {'X', 'Y'}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " with " + letter);
      AgentRig rig;
      ASSERT_TRUE(rig.Start());
      const fs::path file = rig.cwd / kName;
      WriteFile(file, content);
      TestEnd& far = rig.modem.Use(Side::B);
      FarReader reader(far);
      ASSERT_TRUE(rig.Request(std::string("U") + letter + " " + kName));
      ASSERT_TRUE(rig.WaitForLine("XY send: Waiting for remote"));
      const bool ymodem = letter == 'Y';
      Upload got = ReceiveUpload(rig, far, reader, ymodem, [&](size_t count) {
        if (count == (ymodem ? 2u : 1u)) c.change(file);
      });
      ASSERT_TRUE(rig.WaitForLine("XY send: END"));
      std::string data;
      for (size_t i = ymodem ? 1 : 0; i < got.blocks.size(); ++i) data += got.blocks[i];
      std::vector<std::string> lines = rig.Lines();
      ASSERT_GE(lines.size(), 3u);
      if (c.completes) {
        EXPECT_TRUE(got.complete);
        EXPECT_TRUE(SameFile(data, content, true));
        EXPECT_EQ(lines.end()[-2],
                  ymodem ? "XY send: Batch transfer complete" : "XY send: Transfer complete");
      } else {
        EXPECT_FALSE(got.complete);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
                  (std::vector<std::string>{"XYERROR: Error on disk read",
                                            "XY send: Transfer failed", "XY send: END"}));
        EXPECT_LT(data.size(), content.size());
        EXPECT_EQ(data, content.substr(0, data.size())) << "only the file's own bytes went out";
      }
      ASSERT_TRUE(rig.Request("T next"));
      EXPECT_TRUE(far.WaitFor("next"));
    }
  }
}

}  // namespace
