// The sending side: block framing, replies and retries, the start wait, EOT, and the upload
// command's transcripts, against a scripted receiver on the simulated port.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/unit/transfer_support.h"

namespace {

using Lines = std::vector<std::string>;

// Checks block, start-wait, EOT and upload calls against a simulated port, comparing the bytes
// written, the reads used and the status text with exact expectations. A call returns only when
// its exchange is over, so replies are either queued beforehand or fed by a callback that runs
// inside the engine's write. The first tests call the engine's steps one at a time; the later ones
// run XySendCommand on a file in the scratch directory, mostly with a FakeReceiver answering.
// Loops over cases reuse one device and host, so they clear whatever a later check would otherwise
// count twice.
class SenderTest : public TransferFixture {};

TEST_F(SenderTest, BlockThreeOnTheWire) {
  const std::string data(128, '\x1a');
  // Both acknowledgements are queued before anything is written, and each call takes one. A packet
  // send that flushed the input first would lose them.
  device.Feed(std::string(2, kAck));
  ASSERT_EQ(XySendPacket(3, 128, reinterpret_cast<const uint8_t*>(data.data()), 1), 1);
  ASSERT_EQ(XySendPacket(3, 128, reinterpret_cast<const uint8_t*>(data.data()), 0), 1);
  ASSERT_EQ(device.requests.size(), 2u);
  // The header is the start byte, the block number and its complement: 0x03 ^ 0xFF = 0xFC.
  std::vector<uint8_t> crc = {0x01, 0x03, 0xFC};
  crc.insert(crc.end(), 128, 0x1A);
  std::vector<uint8_t> sum = crc;
  crc.insert(crc.end(), {0xF8, 0xB0});
  // The checksum is the low byte of the data's sum: 128 * 0x1A = 0x0D00, which leaves 0x00. The
  // header is not part of it.
  sum.push_back(0x00);
  EXPECT_EQ(device.requests[0].parameter, crc);
  EXPECT_EQ(device.requests[1].parameter, sum);
  EXPECT_TRUE(StatusLines().empty()) << "a block acknowledged at once reports nothing";
}

TEST_F(SenderTest, LongBlocksStartWithStxAndNumbersWrap) {
  const std::string data = Pattern(1024);
  device.Feed(std::string(2, kAck));
  // Only the low eight bits of the number reach the wire, so block 256 goes out as 0 with
  // complement 0xFF. The length picks the start byte: 0x02 for 1024 bytes, 0x01 for 128.
  ASSERT_EQ(XySendPacket(256, 1024, reinterpret_cast<const uint8_t*>(data.data()), 1), 1);
  ASSERT_EQ(XySendPacket(0, 128, reinterpret_cast<const uint8_t*>(data.data()), 1), 1);
  std::string first(device.requests[0].parameter.begin(), device.requests[0].parameter.end());
  EXPECT_EQ(first, Frame(0, data));
  EXPECT_EQ(first[0], '\x02');
  EXPECT_EQ(device.requests[1].parameter[0], 0x01);
  EXPECT_EQ(device.requests[1].parameter[1], 0x00);
  EXPECT_EQ(device.requests[1].parameter[2], 0xFF);
}

TEST_F(SenderTest, RepliesToABlock) {
  // Attempt lines carry a newline of their own ahead of the status terminator, and StatusLines
  // strips only the terminator, so the expected text keeps one "\n". Numbering starts at 2 because
  // the first transmission is not announced.
  auto attempts = [](int from, int to) {
    Lines lines;
    for (int t = from; t <= to; ++t) lines.push_back("XY send: Attempt " + std::to_string(t) + "\n");
    return lines;
  };
  auto plus = [](Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // one per transmission; "" is silence
    int16_t result;
    size_t transmissions;
    Lines lines;
  };
  // Only a NAK leads to another transmission, up to ten in all, which gives the nine lines for
  // attempts 2 to 10. CAN, silence or any other byte ends the block on the spot, also after
  // earlier NAKs.
  const Case cases[] = {
      {"ack", {"\x06"}, 1, 1, {}},
      {"nak then ack", {"\x15", "\x06"}, 1, 2, attempts(2, 2)},
      {"ten naks", std::vector<std::string>(10, "\x15"), 0, 10,
       plus(attempts(2, 10), {"XYERROR: Packet timeout"})},
      {"nak nak can", {"\x15", "\x15", "\x18"}, 0, 3,
       plus(attempts(2, 3), {"XY send: Transfer canceled by remote"})},
      {"silence", {""}, 0, 1, {"XYERROR: Unexpected character"}},
      {"C to a block", {"C"}, 0, 1, {"XYERROR: Unexpected character"}},
      {"garbage then ack", {"\x15", "?"}, 0, 2, plus(attempts(2, 2), {"XYERROR: Unexpected character"})},
  };
  const std::string data = Pattern(128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.out.clear();
    device.ClearLog();
    size_t sent = 0;
    // The reply is fed from inside the write, so it arrives only after the transmission it
    // answers. Writes past the end of the script get no reply but are still counted, so an extra
    // retry shows up in the transmission count.
    device.onWrite = [&](std::span<const uint8_t>) {
      if (sent < c.replies.size()) device.Feed(c.replies[sent]);
      ++sent;
    };
    EXPECT_EQ(XySendPacket(7, 128, reinterpret_cast<const uint8_t*>(data.data()), 1), c.result);
    EXPECT_EQ(sent, c.transmissions);
    EXPECT_EQ(StatusLines(), c.lines);
    // A retry must repeat the block byte for byte, with the same number and trailer.
    for (const auto& r : device.requests) EXPECT_EQ(r.parameter, device.requests[0].parameter);
  }
  // The callback holds references to locals of the loop body, so it must not outlive them.
  device.onWrite = nullptr;
}

TEST_F(SenderTest, StartWaitTakesOnlyCOrNak) {
  // The preset 7 is neither valid answer, so a wait that returned 1 without setting the mode would
  // be caught.
  uint8_t crcMode = 7;
  // The literal is split because "\x18c" would be read as one longer hex escape. ACK, CAN, a
  // lowercase c and x are all passed over; CAN does not cancel this wait.
  device.Feed("\x06\x18" "cxC");
  ASSERT_EQ(XyWaitStart(crcMode), 1);
  EXPECT_EQ(crcMode, 1);
  EXPECT_EQ(device.Pending(), 0u);
  device.Feed("\x04\x15" "C");
  ASSERT_EQ(XyWaitStart(crcMode), 1);
  EXPECT_EQ(crcMode, 0);
  // The wait stops at the NAK and leaves the following C unread for whoever reads next.
  EXPECT_EQ(device.Pending(), 1u);
  EXPECT_TRUE(StatusLines().empty());
}

TEST_F(SenderTest, StartWaitGivesUpAfterTwentyLongWaitsOfPolls) {
  uint8_t crcMode = 1;
  uint64_t before = device.reads;
  EXPECT_EQ(XyWaitStart(crcMode), 0);
  // The limit is counted in polls of the port, not in clock time: 20 * 16961 = 339220 empty reads.
  // A change to the polling loop that adds or drops a read fails here.
  EXPECT_EQ(device.reads - before, 20u * 16961u);
  EXPECT_EQ(StatusLines(), Lines{"XYERROR: Startup not acknowledged"});
}

TEST_F(SenderTest, EndOfFile) {
  const uint64_t longWait = XY_LONG_WAIT;
  struct Reply {
    std::string bytes;
    uint64_t afterReads = 0;  // empty reads before they arrive
  };
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // one per EOT written; past the end, silence
    int16_t result;
    size_t eots;
    uint64_t reads;  // 0: not looked at
    Lines lines;
  };
  const Lines notAcknowledged = {"XYERROR: EOT not acknowledged"};
  // Sixteen waits are shared by the whole exchange, and any byte that does not end it uses up one.
  // Plain silence therefore costs 16 long waits, with the second EOT after the eighth. After one
  // NAK, 15 are left, so the total is 1 + 15 long waits and three EOTs go out. Repeated NAKs have
  // a limit of their own: the eleventh ends the exchange.
  const Case cases[] = {
      {"acknowledged", {{"\x06"}}, 1, 1, 1, {}},
      {"NAK: sent again at once", {{"\x15"}, {"\x06"}}, 1, 2, 2, {}},
      {"acknowledged after seven long waits", {{"\x06", 7 * longWait}}, 1, 1, 0, {}},
      {"other bytes use up waits only", {{"C?\x06"}}, 1, 1, 3, {}},
      {"sent again after eight silent long waits", {{""}, {"\x06"}}, 1, 2, 8 * longWait + 1, {}},
      {"cancel", {{"\x18"}}, 0, 1, 1, {"XY send: Transfer canceled by remote"}},
      {"NAK, then cancel", {{"\x15"}, {"\x18"}}, 0, 2, 2,
       {"XY send: Transfer canceled by remote"}},
      {"silence", {}, 0, 2, 16 * longWait, notAcknowledged},
      {"silence after a NAK", {{"\x15"}}, 0, 3, 1 + 15 * longWait, notAcknowledged},
      {"NAK to every EOT", std::vector<Reply>(11, {"\x15"}), 0, 11, 11, notAcknowledged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.out.clear();
    device.ClearLog();
    size_t eots = 0;
    device.onWrite = [&](std::span<const uint8_t> bytes) {
      // Each write here must be the single EOT byte, with no header or trailer around it.
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "\x04");
      if (eots < c.replies.size()) device.Feed(c.replies[eots].bytes, c.replies[eots].afterReads);
      ++eots;
    };
    // The device's read count runs on from case to case, so the check uses the difference.
    const uint64_t before = device.reads;
    EXPECT_EQ(XySendEot(), c.result);
    EXPECT_EQ(eots, c.eots);
    if (c.reads != 0) {
      EXPECT_EQ(device.reads - before, c.reads);
    }
    EXPECT_EQ(StatusLines(), c.lines);
  }
  device.onWrite = nullptr;
}

// ---- The upload command ----

struct Upload {
  // It becomes part of the generated test's name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  char letter;
  size_t size;  // of the file "f"
  Lines lines;
  std::vector<int> blockLengths;  // data blocks, in order
};

// Builds the three lines printed before the first block. The counts cover data blocks only: a
// YMODEM upload of 300 bytes shows Counts(0, 3) although its block 0 is sent as well.
Lines Counts(int k, int s) {
  return {"XY send: Waiting for remote",
          "XY send: " + std::to_string(k) + " 1024 and " + std::to_string(s) + " 128 byte packets",
          "XY send: " + std::to_string(k + s) + " total packets"};
}

// Both ends are included; YMODEM transcripts start from 0 to take in block 0.
Lines Packets(int from, int to) {
  Lines lines;
  for (int i = from; i <= to; ++i) lines.push_back("XY send: Packet " + std::to_string(i));
  return lines;
}

Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Lines kDone = {"XY send: Transfer complete", "XY send: END"};

class UploadTest : public TransferFixture, public testing::WithParamInterface<Upload> {};

TEST_P(UploadTest, Transcript) {
  const Upload& u = GetParam();
  const std::string content = Pattern(u.size);
  WriteFile("f", content);
  FakeReceiver receiver(device, false);
  receiver.Start();
  // The command takes a writable name, so a literal cannot be passed directly.
  char name[REQUEST_NAME_SIZE] = "f";
  EXPECT_EQ(XySendCommand(name, u.letter, &context, linkError, sizeof linkError), 0);

  EXPECT_EQ(StatusLines(), u.lines);
  // This must stop the test on a mismatch, since the loop below indexes blockLengths by received
  // block.
  ASSERT_EQ(receiver.blocks.size(), u.blockLengths.size());
  std::string received;
  for (size_t i = 0; i < receiver.blocks.size(); ++i) {
    const SentBlock& b = receiver.blocks[i];
    EXPECT_EQ(b.data.size(), static_cast<size_t>(u.blockLengths[i]));
    // Data blocks count from 1, and after 255 the number on the wire goes on with 0.
    EXPECT_EQ(b.number, (i + 1) & 0xFF);
    EXPECT_EQ(b.complement, b.number ^ 0xFF);
    EXPECT_TRUE(b.crc) << i;
    EXPECT_TRUE(b.trailerOk) << i;
    received += b.data;
  }
  // The expected text is cut or filled to whatever length arrived, so this alone would accept a
  // truncated upload; the block count and lengths checked above rule that out. For 1025 bytes,
  // 1024 + 128 = 1152 arrive, and the last 127 are SUB.
  EXPECT_EQ(received, Padded(content, received.size(), '\x1a')) << "the file, then SUB";
  EXPECT_EQ(receiver.eots, 1);
}

// Letter 1 uses 1024-byte blocks and puts the odd byte of 1025 into a 128-byte one, while x in
// either case uses 128-byte blocks throughout, so 2048 bytes make 2 or 16 blocks. An empty file
// sends no data block, only the EOT.
INSTANTIATE_TEST_SUITE_P(
    Files, UploadTest,
    testing::Values(
        Upload{"empty_x", 'X', 0, Join({Counts(0, 0), kDone}), {}},
        Upload{"k1024_1", '1', 1024, Join({Counts(1, 0), Packets(1, 1), kDone}), {1024}},
        Upload{"k1025_1", '1', 1025, Join({Counts(1, 1), Packets(1, 2), kDone}), {1024, 128}},
        Upload{"b300_x", 'x', 300, Join({Counts(0, 3), Packets(1, 3), kDone}), {128, 128, 128}},
        Upload{"b2048_x", 'X', 2048, Join({Counts(0, 16), Packets(1, 16), kDone}),
               std::vector<int>(16, 128)},
        Upload{"b2048_1", '1', 2048, Join({Counts(2, 0), Packets(1, 2), kDone}), {1024, 1024}}),
    [](const testing::TestParamInfo<Upload>& param) { return std::string(param.param.name); });

class UploadCommandTest : public TransferFixture {
 protected:
  // Expects 0 even when the transfer fails: a missing file, a cancel or a timeout is reported
  // through status lines. A nonzero result is kept for a failed port write, so that test calls the
  // command directly.
  void Send(const char* file, char letter) {
    char name[REQUEST_NAME_SIZE];
    std::snprintf(name, sizeof name, "%s", file);
    EXPECT_EQ(XySendCommand(name, letter, &context, linkError, sizeof linkError), 0);
  }
};

TEST_F(UploadCommandTest, YmodemFileThenEndOfBatch) {
  WriteFile("report.txt", Pattern(300));
  FakeReceiver receiver(device, true);
  receiver.Start();
  Send("report.txt", 'y');
  EXPECT_EQ(StatusLines(), Join({Counts(0, 3), Packets(0, 3),
                           {"XY send: Transfer complete", "XY send: Waiting for remote",
                            "XY send: Empty File", "XY send: Packet 0",
                            "XY send: Batch transfer complete", "XY send: END"}}));
  // Block 0, three data blocks (128 + 128 + 44 bytes of file) and the all-zero block 0 that ends
  // the batch.
  ASSERT_EQ(receiver.blocks.size(), 5u);
  EXPECT_EQ(receiver.blocks[0].data, BlockZero("report.txt", "300"));
  EXPECT_EQ(receiver.blocks[4].data, std::string(128, '\0'));
  EXPECT_EQ(receiver.blocks[4].number, 0);
  for (const SentBlock& b : receiver.blocks) EXPECT_TRUE(b.crc && b.trailerOk);
}

TEST_F(UploadCommandTest, FirstStartRequestChoosesBlockZerosTrailerOnly) {
  WriteFile("f", Pattern(200));
  FakeReceiver receiver(device, true);
  // The NAK gives block 0 a checksum. The receiver then answers block 0 with ACK and C, and that
  // second request switches the data blocks to CRC.
  receiver.Start(kNak);
  Send("f", 'Y');
  ASSERT_EQ(receiver.blocks.size(), 4u);
  EXPECT_FALSE(receiver.blocks[0].crc);
  EXPECT_TRUE(receiver.blocks[0].trailerOk);
  EXPECT_TRUE(receiver.blocks[1].crc && receiver.blocks[2].crc) << "the second request said C";
}

TEST_F(UploadCommandTest, ReceiverCancelsTheEndOfBatch) {
  WriteFile("f", "x");
  FakeReceiver receiver(device, true);
  receiver.onBlock = [](const SentBlock& b, size_t index) {
    // The file's block 0 and the closing one both carry number 0, so the first is told apart by
    // its index. Only the closing one is canceled.
    if (index == 0) return std::string("\x06" "C");
    return std::string(1, b.number == 0 ? kCan : kAck);
  };
  receiver.Start();
  Send("f", 'Y');
  Lines lines = StatusLines();
  ASSERT_GE(lines.size(), 3u);
  // The file itself went through, so a cancel at this stage adds no "Transfer failed" line.
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{"XY send: Packet 0", "XY send: Transfer canceled by remote", "XY send: END"}));
}

TEST_F(UploadCommandTest, FailuresBeforeAnythingIsSent) {
  struct Case {
    const char* file;
    char letter;
    Lines lines;
    bool flushed;
  };
  // A bad letter is refused before the input is flushed, even though "f" exists. With a valid
  // letter the flush comes first and the open fails afterwards, also for an empty name or a
  // directory.
  const Case cases[] = {
      {"f", '2', {"XYERROR: Invalid command line"}, false},
      {"f", 'G', {"XYERROR: Invalid command line"}, false},
      {"f", 'k', {"XYERROR: Invalid command line"}, false},
      {"f", '\0', {"XYERROR: Invalid command line"}, false},
      {"missing", 'X', {"XYERROR: Unable to open missing", "XY send: Transfer failed", "XY send: END"}, true},
      {"missing", 'Y', {"XYERROR: Unable to open missing", "XY send: Transfer failed", "XY send: END"}, true},
      {"", 'X', {"XYERROR: Unable to open ", "XY send: Transfer failed", "XY send: END"}, true},
      {".", '1', {"XYERROR: Unable to open .", "XY send: Transfer failed", "XY send: END"}, true},
  };
  WriteFile("f", "content");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + std::string(" ") + c.letter);
    host.out.clear();
    device.ClearLog();
    Send(c.file, c.letter);
    EXPECT_EQ(StatusLines(), c.lines);
    EXPECT_TRUE(device.written.empty());
    bool flushed = false;
    for (const std::string& r : device.IoctlLog()) flushed = flushed || r == "b/01 p=00";
    EXPECT_EQ(flushed, c.flushed);
  }
}

TEST_F(UploadCommandTest, StartWaitRunsOut) {
  WriteFile("f", Pattern(10));
  Send("f", 'X');
  // The packet counts are printed before the wait for the receiver, so they appear even though no
  // block follows.
  EXPECT_EQ(StatusLines(), Join({Counts(0, 1),
                           {"XYERROR: Startup not acknowledged", "XY send: Transfer failed",
                            "XY send: END"}}));
  EXPECT_TRUE(device.written.empty());
}

TEST_F(UploadCommandTest, EndOfFileAnswers) {
  WriteFile("f", Pattern(10));
  const Lines start = Join({Counts(0, 1), Packets(1, 1)});
  struct Case {
    const char* name;
    std::function<std::string(int)> onEot;
    int eots;
    Lines end;
  };
  // A NAK to the first EOT adds no status line, and a lasting silence costs two EOTs, as in the
  // direct EOT test.
  const Case cases[] = {
      {"the EOT confirmed", [](int n) { return std::string(1, n == 1 ? kNak : kAck); }, 2, kDone},
      {"never acknowledged", [](int) { return std::string(); }, 2,
       {"XYERROR: EOT not acknowledged", "XY send: Transfer failed", "XY send: END"}},
      {"canceled", [](int) { return std::string(1, kCan); }, 1,
       {"XY send: Transfer canceled by remote", "XY send: Transfer failed", "XY send: END"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.out.clear();
    FakeReceiver receiver(device, false);
    receiver.onEot = c.onEot;
    receiver.Start();
    Send("f", 'X');
    EXPECT_EQ(StatusLines(), Join({start, c.end}));
    EXPECT_EQ(receiver.eots, c.eots);
  }
}

TEST_F(UploadCommandTest, YmodemEotConfirmedThenEndOfBatch) {
  WriteFile("f", Pattern(300));
  FakeReceiver receiver(device, true);
  // C follows only the final ACK, because the sender needs a new start request before it sends the
  // closing block 0.
  receiver.onEot = [](int n) { return n == 1 ? std::string(1, kNak) : std::string("\x06" "C"); };
  receiver.Start();
  Send("f", 'Y');
  EXPECT_EQ(StatusLines(), Join({Counts(0, 3), Packets(0, 3),
                           {"XY send: Transfer complete", "XY send: Waiting for remote",
                            "XY send: Empty File", "XY send: Packet 0",
                            "XY send: Batch transfer complete", "XY send: END"}}));
  EXPECT_EQ(receiver.eots, 2);
  ASSERT_EQ(receiver.blocks.size(), 5u);
  EXPECT_EQ(receiver.blocks[4].data, std::string(128, '\0'));
}

TEST_F(UploadCommandTest, StaleStartRequestsAreFlushed) {
  WriteFile("f", Pattern(10));
  device.Feed("CCCC");  // arrived before the request: dropped
  FakeReceiver receiver(device, false);
  // The two requests differ on purpose: a sender that picked up a stale C would use CRC, so a
  // checksum trailer proves that the NAK was the one obeyed.
  receiver.Start(kNak);
  Send("f", 'X');
  ASSERT_EQ(receiver.blocks.size(), 1u);
  EXPECT_FALSE(receiver.blocks[0].crc);
}

TEST_F(UploadCommandTest, LineForcedTo8N1AndSetBack) {
  WriteFile("f", Pattern(10));
  // The letter k is refused, yet the line is still changed and restored around it, so the restore
  // must cover the early exit too.
  for (char letter : {'X', 'k'}) {
    SCOPED_TRACE(letter);
    device.lineControl[0] = 7;
    device.lineControl[1] = 2;
    device.lineControl[2] = 0;
    device.lineControl[3] = 0;
    device.ClearLog();
    FakeReceiver receiver(device, false);
    receiver.Start();
    uint8_t during[4] = {};
    receiver.onBlock = [&](const SentBlock&, size_t) {
      // This runs inside the command's write, which is the only moment the test can see the
      // settings in force during the transfer.
      std::memcpy(during, device.lineControl, 4);
      return std::string(1, kAck);
    };
    Send("f", letter);
    std::vector<std::string> log = device.IoctlLog();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front(), "1/62 d=07 02 00 00");
    EXPECT_EQ(log[1], "1/42 p=08 00 00 00");
    EXPECT_EQ(log.back(), "1/42 p=07 02 00 00");
    if (letter == 'X') {
      EXPECT_EQ(during[0], 8);
      EXPECT_EQ(during[1], 0);
      // The flush comes after the change of line settings.
      EXPECT_EQ(log[2], "b/01 p=00");
    }
    for (const std::string& r : log) EXPECT_EQ(r.find("1/53"), std::string::npos) << "DCB left alone";
  }
  // Already 8N1: no set at all.
  std::memcpy(device.lineControl, "\x08\0\0\0", 4);
  device.ClearLog();
  FakeReceiver receiver(device, false);
  receiver.Start();
  Send("f", 'X');
  // With nothing to change there is nothing to restore either, so neither set may appear.
  for (const std::string& r : device.IoctlLog()) EXPECT_EQ(r.find("1/42"), std::string::npos);
}

TEST_F(UploadCommandTest, FileOfMoreBlocksThanSixteenBitsCount) {
  // 33000 blocks of 128 bytes: the numbers on the wire wrap, the counts and lines do not.
  const size_t blocks = 33000;
  // The file falls five bytes short of 33000 full blocks, so the last block ends in five SUBs.
  const std::string content = Pattern(blocks * 128 - 5);
  WriteFile("big", content);
  FakeReceiver receiver(device, false);
  receiver.Start();
  Send("big", 'X');
  Lines lines = StatusLines();
  ASSERT_EQ(lines.size(), 3 + blocks + 2);
  EXPECT_EQ(lines[1], "XY send: 0 1024 and 33000 128 byte packets");
  EXPECT_EQ(lines[2], "XY send: 33000 total packets");
  // Three count lines come first, so index 3 + 32767 holds packet 32768, the first number a signed
  // 16-bit counter could not show.
  EXPECT_EQ(lines[3 + 32767], "XY send: Packet 32768");
  EXPECT_EQ(lines[3 + blocks - 1], "XY send: Packet 33000");
  ASSERT_EQ(receiver.blocks.size(), blocks);
  std::string received;
  for (size_t i = 0; i < blocks; ++i) {
    // The last block goes out as 33000 & 0xFF = 232. Stopping at the first mismatch avoids
    // thousands of repeated failures.
    ASSERT_EQ(receiver.blocks[i].number, (i + 1) & 0xFF);
    received += receiver.blocks[i].data;
  }
  EXPECT_EQ(received, Padded(content, received.size(), '\x1a'));
}

}  // namespace

TEST_F(UploadCommandTest, FailedPortWriteEndsTheSendAndIsHandedUp) {
  // The command ends its work where the write failed: no further line, the line set back, and
  // the write's result and message for the program to act on.
  struct Case {
    const char* name;
    uint64_t failingWrite;  // 1 to 3: the blocks, 4: the EOT
    Lines lines;
  };
  // A packet's line is printed before its write, so the block that fails is still listed. A failed
  // EOT adds no line.
  const Case cases[] = {
      {"first block", 1, Join({Counts(0, 3), Packets(1, 1)})},
      {"third block", 3, Join({Counts(0, 3), Packets(1, 3)})},
      {"EOT", 4, Join({Counts(0, 3), Packets(1, 3)})},
  };
  WriteFile("f", Pattern(300));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.out.clear();
    std::memcpy(device.lineControl, "\x07\x02\x00\x00", 4);
    device.ClearLog();
    // The device numbers its writes across all cases, so the failing one is set relative to the
    // count so far.
    device.failWriteAt = device.writes + c.failingWrite;
    FakeReceiver receiver(device, false);
    receiver.Start();
    char name[REQUEST_NAME_SIZE] = "f";
    EXPECT_EQ(XySendCommand(name, 'X', &context, linkError, sizeof linkError), device.failCode);
    EXPECT_STREQ(linkError, "failed to write characters to serial port");
    EXPECT_EQ(StatusLines(), c.lines);
    // The failed write never reaches the receiver: failing at 1 leaves 0 blocks, at 3 leaves 2,
    // and at the EOT all 3.
    EXPECT_EQ(receiver.blocks.size(), std::min<uint64_t>(c.failingWrite - 1, 3));
    EXPECT_EQ(device.IoctlLog().back(), "1/42 p=07 02 00 00");
  }
}
