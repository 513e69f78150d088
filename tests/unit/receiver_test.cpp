// The receiving side: the start handshake, block reception, and the download command's
// transcripts, against a scripted sender on the simulated port.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <climits>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/unit/transfer_support.h"

namespace {

using Lines = std::vector<std::string>;

// Both ends are included, so Packets(1, 4) gives four lines. A transfer of three data blocks needs
// that many, because the receiver also reports the packet it is waiting for when the EOT arrives.
// With from above to the result is empty.
Lines Packets(int from, int to) {
  Lines lines;
  for (int i = from; i <= to; ++i) lines.push_back("XY receive: Packet " + std::to_string(i));
  return lines;
}

// Concatenates in argument order, so an expected transcript can be built from fixed lines around a
// Packets() run.
Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class HandshakeTest : public TransferFixture {};

// The simulated port answers from inside its write callback, so each case fixes the exact request
// that gets a reply. The transcript then shows how many requests went out and when the receiver
// moved from 'C' to NAK.
TEST_F(HandshakeTest, Cases) {
  struct Case {
    const char* name;
    uint8_t crcMode;
    int answerAtWrite;  // the write (from 1) after which the sender answers; 0: never
    std::string written;
    int16_t result;
    // The mode is passed by reference: falling back to NAK turns 1 into 0, which the block reader
    // then has to be given so that it expects a checksum.
    uint8_t crcAfter;
    Lines lines;
  };
  // Seven 'C' requests come first and fourteen NAKs after them, 21 writes in total for a silent
  // sender. An answer at write 8 therefore meets the first NAK, and the mode comes back as 0.
  // Starting in checksum mode skips the 'C' phase, so an answer at write 3 leaves three NAKs.
  const Case cases[] = {
      {"first C answered", 1, 1, "C", 1, 1, {}},
      {"answered at the first NAK", 1, 8, "CCCCCCC\x15", 1, 0, {}},
      {"silent", 1, 0, "CCCCCCC" + std::string(14, kNak), 0, 0,
       {"XYERROR: Timeout waiting for remote"}},
      {"checksum from the start", 0, 3, std::string(3, kNak), 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.out.clear();
    device.ClearLog();
    int writes = 0;
    // Captures the counter and the case by reference, so the callback must not stay installed once
    // the loop has ended.
    device.onWrite = [&](std::span<const uint8_t>) {
      if (++writes == c.answerAtWrite) device.Feed("\x01");
    };
    uint8_t crcMode = c.crcMode;
    // A marker that differs from the 0x01 the sender feeds: if it is still there after a timeout,
    // the output byte was left alone.
    uint8_t first = 0x55;
    EXPECT_EQ(XyReceiveStart(crcMode, first), c.result);
    EXPECT_EQ(Written(), c.written);
    EXPECT_EQ(crcMode, c.crcAfter);
    EXPECT_EQ(first, c.result ? 0x01 : 0x55);
    EXPECT_EQ(StatusLines(), c.lines);
  }
  device.onWrite = nullptr;
}

// The handshake does not judge the byte it gets. Whether it is a valid header is decided when the
// block is read, which is why the download test for 0xFF reports "Packet 1" before the error.
TEST_F(HandshakeTest, AnyByteEndsIt) {
  device.Feed("\xff", 1);
  uint8_t crcMode = 1;
  uint8_t first = 0;
  EXPECT_EQ(XyReceiveStart(crcMode, first), 1);
  EXPECT_EQ(first, 0xFF);
}

class PacketTest : public TransferFixture {
 protected:
  // The base set-up runs first so that the change to NUL stripping is applied on top of it. With
  // stripping on, zero bytes inside a frame would vanish and the block would come up short.
  void SetUp() override {
    TransferFixture::SetUp();
    StripNuls(false);  // as during a download
  }
  // A preRead of -1 means no header has been taken yet; a value from 0 to 255 is a byte the
  // handshake already consumed. The results land in length, buffer and eotSeen, which keep their
  // values between calls, so a test that loops must reset what it checks.
  int16_t Receive(uint8_t expected, int16_t preRead = -1, uint8_t crcMode = 1) {
    return XyReceivePacket(expected, length, buffer, crcMode, eotSeen, preRead);
  }
  uint16_t length = 0;
  // Sized for the longest block, 1024 data bytes.
  uint8_t buffer[1024] = {};
  uint16_t eotSeen = 0;
};

// Each case feeds its whole input before the call, so the replies in the transcript do not
// influence what the sender sends. A retry reads whatever follows in the input.
TEST_F(PacketTest, Outcomes) {
  const std::string data = Pattern(128);
  std::string badCrc = Frame(5, data);
  // Flipping one bit of the last CRC byte leaves the length and the number right, so the check
  // alone causes the NAK.
  badCrc.back() ^= 1;
  std::string badComplement = Frame(5, data);
  // Index 2 follows the start byte and the number. For block 5 the matching complement would be
  // 0xFA.
  badComplement[2] = 0x33;
  struct Case {
    const char* name;
    std::string input;
    uint8_t expected;
    int16_t result;
    std::string sent;
    Lines lines;
  };
  // A frame with 128 data bytes and a CRC is 133 bytes long: three header bytes, the data and two
  // check bytes. Cutting it to 60 stops inside the data and cutting it to 132 loses just the last
  // check byte; both give "Packet timeout", while silence before a header gives the other timeout
  // line. The block number is one byte on the wire, so block 256 travels as 0. The zero header is
  // built with a count because a plain literal would give an empty string.
  const Case cases[] = {
      {"good block", Frame(5, data), 5, 1, "\x06", {}},
      {"wrong complement is not looked at", badComplement, 5, 1, "\x06", {}},
      {"expected 256 takes number 0", Frame(256, data), 0, 1, "\x06", {}},
      {"bad check, then good", badCrc + Frame(5, data), 5, 1, "\x15\x06", {"XY receive: Bad packet"}},
      {"previous block again", Frame(4, data) + Frame(5, data), 5, 1, "\x15\x06",
       {"XY receive: Bad packet"}},
      {"cancel", "\x18", 5, 0, "", {"XY receive: Transfer canceled by remote"}},
      {"cancel after a nak", badCrc + "\x18", 5, 0, "\x15",
       {"XY receive: Bad packet", "XY receive: Transfer canceled by remote"}},
      {"header 0x00", std::string(1, '\0'), 5, 0, "", {"XYERROR: Unexpected character"}},
      {"header C", "C", 5, 0, "", {"XYERROR: Unexpected character"}},
      {"silence", "", 5, 0, "", {"XYERROR: Timeout waiting for remote"}},
      {"byte missing inside the block", Frame(5, data).substr(0, 60), 5, 0, "",
       {"XYERROR: Packet timeout"}},
      {"check byte missing", Frame(5, data).substr(0, 132), 5, 0, "", {"XYERROR: Packet timeout"}},
  };
  // The cases share one port. The loop at the end of the body reads off what a case left behind,
  // so that it is not taken for the start of the next input.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.out.clear();
    device.ClearLog();
    device.Feed(c.input);
    EXPECT_EQ(Receive(c.expected), c.result);
    EXPECT_EQ(Written(), c.sent);
    EXPECT_EQ(StatusLines(), c.lines);
    // The buffer is compared after a success alone, since a failed call may have left part of a
    // rejected block in it.
    if (c.result == 1) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), data);
      EXPECT_EQ(eotSeen, 0);
    }
    while (device.Pending() > 0) XyReadByte(1);
  }
}

TEST_F(PacketTest, EotCountsOnlyWhenSentAgain) {
  // The first EOT is answered with NAK; only an EOT in reply ends the file. Anything else is
  // the next block's header, read as usual, in the same attempt.
  const std::string data = Pattern(128);
  const std::string block = Frame(5, data);
  // Counted in empty reads of the port, the same unit as the delay given to Feed() and the read
  // counter checked below.
  const uint64_t longWait = XY_LONG_WAIT;
  struct Case {
    const char* name;
    std::string input;
    uint64_t replyAfter;  // empty reads before the reply to the NAK arrives
    int16_t preRead;
    int16_t result;
    uint16_t eotAfter;
    std::string sent;
    Lines lines;
  };
  // Each EOT costs one NAK, so a confirmed end reads NAK, ACK. A reply after nine long waits is
  // still inside the ten allowed. In the case with the lost start byte the input begins with the
  // block number 0x04, which is taken for an EOT; the complement 0xFB then arrives as the reply,
  // and since it is no header the call fails. The stray EOT before a bad block gives two NAKs, one
  // for the EOT and one for the check.
  const Case cases[] = {
      {"EOT sent again", "\x04\x04", 0, -1, 1, 1, "\x15\x06", {}},
      {"EOT again after nine long waits", "\x04\x04", 9 * longWait, -1, 1, 1, "\x15\x06", {}},
      {"EOT taken by the handshake", "\x04", 0, 0x04, 1, 1, "\x15\x06", {}},
      {"stray EOT before a block", "\x04" + block, 0, -1, 1, 0, "\x15\x06", {}},
      {"stray EOT, then a bad block", "\x04" + block.substr(0, 132) + "x" + block, 0, -1, 1, 0,
       "\x15\x15\x06", {"XY receive: Bad packet"}},
      {"start byte of block 4 lost", Frame(4, data).substr(1), 0, -1, 0, 0, "\x15",
       {"XYERROR: Unexpected character"}},
      {"cancel in reply", "\x04\x18", 0, -1, 0, 0, "\x15",
       {"XY receive: Transfer canceled by remote"}},
      {"silence in reply", "\x04", 0, -1, 0, 0, "\x15", {"XYERROR: Timeout waiting for remote"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.out.clear();
    device.ClearLog();
    eotSeen = 0;
    // No block has this length, so finding 77 afterwards proves that the EOT path did not write to
    // it.
    length = 77;
    // When the input starts with an EOT that the receiver has to read itself, that byte is fed
    // alone and at once, and the delay applies to the rest. When the handshake already took the
    // EOT, nothing is fed here and the whole input counts as the reply.
    device.Feed(c.input.substr(0, c.input[0] == kEot && c.preRead == -1 ? 1 : 0));
    device.Feed(c.input.substr(c.input[0] == kEot && c.preRead == -1 ? 1 : 0), c.replyAfter);
    const uint64_t before = device.reads;
    EXPECT_EQ(Receive(5, c.preRead), c.result);
    EXPECT_EQ(eotSeen, c.eotAfter);
    EXPECT_EQ(Written(), c.sent);
    EXPECT_EQ(StatusLines(), c.lines);
    if (c.eotAfter) {
      EXPECT_EQ(length, 77) << "an EOT has no length";
    } else if (c.result) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), data);
    }
    // Two cases have a single 0x04 as input; the preRead test picks the one without a reply. The
    // count is one read for the EOT itself plus ten long waits of empty reads.
    if (c.input == "\x04" && c.preRead == -1) {
      EXPECT_EQ(device.reads - before, 1 + 10 * longWait) << "ten long waits for the EOT again";
    }
    while (device.Pending() > 0) XyReadByte(1);
  }
}

// The first frame is fed without its start byte, which is passed in as 0x02, and has one data bit
// flipped. The second frame carries its own start byte. If the retry used the pre-read header
// again, it would take that 0x02 for the block number and fail.
TEST_F(PacketTest, PreReadHeaderOnlyForTheFirstAttempt) {
  const std::string data = Pattern(1024, 3);
  std::string bad = Frame(1, data);
  bad[100] ^= 0x40;
  device.Feed(bad.substr(1) + Frame(1, data));
  EXPECT_EQ(Receive(1, 0x02), 1);
  EXPECT_EQ(length, 1024);
  EXPECT_EQ(Written(), "\x15\x06");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 1024), data);
}

// The checksum is the low byte of the sum: 0xFF + 0xFF + 0x01 = 0x1FF, which leaves 0xFF. A
// receiver that compared the full sum would refuse this block.
TEST_F(PacketTest, ChecksumModeWraps) {
  std::string data(128, '\0');
  data[0] = data[1] = '\xff';
  data[2] = '\x01';  // sums to 0x1FF
  std::string frame = Frame(1, data, false);
  // Checks the frame builder first, so that a failure below points at the receiver and not at the
  // test's own frame.
  EXPECT_EQ(frame.back(), '\xff');
  device.Feed(frame);
  EXPECT_EQ(Receive(1, -1, 0), 1);
  EXPECT_EQ(Written(), "\x06");
}

// The tenth bad block still gets its NAK, and then the call gives up. An eleventh attempt would
// find the line silent and end with "Timeout waiting for remote" instead of "Packet timeout", so
// the last line shows where the limit lies.
TEST_F(PacketTest, TenBadBlocks) {
  std::string bad = Frame(1, Pattern(128));
  bad.back() ^= 1;
  for (int i = 0; i < 10; ++i) device.Feed(bad);
  EXPECT_EQ(Receive(1), 0);
  EXPECT_EQ(Written(), std::string(10, kNak));
  Lines expected(10, "XY receive: Bad packet");
  expected.push_back("XYERROR: Packet timeout");
  EXPECT_EQ(StatusLines(), expected);
}

// ---- The download command ----

class DownloadTest : public TransferFixture {
 protected:
  // The name is copied into a writable buffer because a YMODEM download replaces it with the name
  // from block 0. The return value is expected to be 0 even for transfers that fail, since those
  // failures appear in the status lines. A test that provokes a port write error has to call
  // XyReceiveCommand itself.
  void Receive(char letter, const char* requestName = "out") {
    std::snprintf(name, sizeof name, "%s", requestName);
    EXPECT_EQ(XyReceiveCommand(name, letter, &context, linkError, sizeof linkError), 0);
  }
  // A sender that starts on 'C' (or NAK), sends the next frame on each ACK, and ends with EOT,
  // which it sends again on the NAK.
  void Sender(std::vector<std::string> frames, const std::string& start = "C") {
    // Needs at least one frame, as front() is called unconditionally. It suits XMODEM, where every
    // frame after the first follows an ACK; a YMODEM script needs a second 'C' step after block 0
    // and is written out by hand.
    peer.Then(start, frames.front());
    for (size_t i = 1; i < frames.size(); ++i) peer.Then("\x06", frames[i]);
    peer.ThenEot("\x06");
  }
  // Answers through the port's write callback. A test that runs several scripts creates its own
  // ScriptedPeer for each, and one that replaces the callback must call the earlier one to keep
  // the sender alive.
  ScriptedPeer peer{device};
  char name[REQUEST_NAME_SIZE] = {};
};

// XMODEM carries no file size, so the 300 bytes arrive as three blocks and the 84 bytes of 0x1A
// padding stay in the file. The fourth packet line belongs to the EOT, which is answered with NAK
// and then, when repeated, with ACK.
TEST_F(DownloadTest, XmodemWritesWholeBlocks) {
  const std::string content = Pattern(300);
  const std::string padded = Padded(content, 384, '\x1a');
  Sender({Frame(1, padded.substr(0, 128)), Frame(2, padded.substr(128, 128)),
          Frame(3, padded.substr(256))});
  Receive('x');
  EXPECT_EQ(StatusLines(), Join({{"XY receive: Waiting for remote"}, Packets(1, 4),
                                 {"XY receive: Transfer complete", "XY receive: END"}}));
  EXPECT_EQ(ReadFile("out"), padded);
  EXPECT_EQ(Written(), "C\x06\x06\x06\x15\x06");
}

// The start byte of each block gives its length, so the receiver must advance by what arrived:
// 1024 + 128 + 1024 bytes, with no gap after the short one.
TEST_F(DownloadTest, XmodemTakesLongAndShortBlocksMixed) {
  const std::string a = Pattern(1024, 1), b = Pattern(128, 2), c = Pattern(1024, 3);
  Sender({Frame(1, a), Frame(2, b), Frame(3, c)});
  Receive('X');
  EXPECT_EQ(ReadFile("out"), a + b + c);
}

// Block 0 is acknowledged and then followed by a second 'C', so the first two steps both wait for
// 'C'. The size of 300 removes the 84 padding bytes from the last block.
TEST_F(DownloadTest, YmodemCutsToTheSize) {
  const std::string content = Pattern(300);
  const std::string padded = Padded(content, 384, '\x1a');
  peer.Then("C", Frame(0, BlockZero("a.txt", "300")));
  peer.Then("C", Frame(1, padded.substr(0, 128)));
  peer.Then("\x06", Frame(2, padded.substr(128, 128)));
  peer.Then("\x06", Frame(3, padded.substr(256)));
  peer.ThenEot("\x06");
  Receive('Y', "ignored");
  EXPECT_EQ(StatusLines(),
            Join({{"XY receive: Waiting for remote", "XY receive: Packet 0", "XY receive: File a.txt",
                   "XY receive: 3 total packets"},
                  Packets(1, 4),
                  {"XY receive: Transfer complete", "XY receive: END"}}));
  EXPECT_EQ(ReadFile("a.txt"), content);
  EXPECT_STREQ(name, "a.txt");
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, \x06C would be read as one escape with the digits 06C.
  EXPECT_EQ(Written(), "C\x06" "C\x06\x06\x06\x15\x06") << "no C for a further block 0";
  EXPECT_FALSE(std::filesystem::exists("ignored"));
}

// 70000 does not fit in 16 bits; kept in such a variable it would become 4464 and the file would
// be cut there. The 69 blocks of 1024 bytes hold 70656 bytes, so 656 bytes of padding must go.
TEST_F(DownloadTest, YmodemSizeAboveSixteenBits) {
  const std::string content = Pattern(70000);
  std::vector<std::string> frames = {Frame(0, BlockZero("big", "70000"))};
  std::string padded = Padded(content, 69 * 1024, '\x1a');
  for (int i = 0; i < 69; ++i) frames.push_back(Frame(i + 1, padded.substr(i * 1024, 1024)));
  peer.Then("C", frames[0]);
  peer.Then("C", frames[1]);
  for (size_t i = 2; i < frames.size(); ++i) peer.Then("\x06", frames[i]);
  peer.ThenEot("\x06");
  Receive('y');
  EXPECT_EQ(ReadFile("big"), content);
  // The announced count comes from the size and not from the blocks that are sent, which is why it
  // says 71 although 69 arrive.
  EXPECT_EQ(StatusLines()[3], "XY receive: 71 total packets");
}

// The count is the number of full 1024-byte blocks plus the 128-byte blocks needed for the rest.
// For 70000 that is 68 full blocks, then 368 bytes in three short ones, 71 in all; 1025 gives 1 +
// 1. The sender ends right after block 0, so the file is empty whatever the size says.
TEST_F(DownloadTest, CountLineFromTheSize) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"}, {"100", "1"}, {"1024", "1"}, {"1025", "2"}, {"2048", "2"}, {"70000", "71"}};
  for (auto [size, count] : cases) {
    SCOPED_TRACE(size);
    host.out.clear();
    ScriptedPeer sender(device);
    sender.Then("C", Frame(0, BlockZero("f", size)));
    sender.ThenEot("C");
    Receive('Y');
    EXPECT_EQ(StatusLines(), (Lines{"XY receive: Waiting for remote", "XY receive: Packet 0",
                                    "XY receive: File f",
                                    "XY receive: " + std::string(count) + " total packets",
                                    "XY receive: Packet 1", "XY receive: Transfer complete",
                                    "XY receive: END"}));
    EXPECT_EQ(ReadFile("f"), "");
  }
}

// A block 0 of zeros has an empty name, which ends the batch: it is acknowledged, no second 'C'
// follows, and the name given by the host is not used for a file.
TEST_F(DownloadTest, EmptyNameEndsTheBatch) {
  peer.Then("C", Frame(0, std::string(128, '\0')));
  Receive('Y', "keep");
  EXPECT_EQ(StatusLines(), (Lines{"XY receive: Waiting for remote", "XY receive: Packet 0",
                                  "XY receive: Batch transfer complete", "XY receive: END"}));
  EXPECT_EQ(Written(), "C\x06");
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// The end is accepted before any name is known, so the transfer counts as complete and the folder
// stays empty.
TEST_F(DownloadTest, EotWhereBlockZeroBelongs) {
  peer.ThenEot("C");
  Receive('Y');
  EXPECT_EQ(StatusLines(), (Lines{"XY receive: Waiting for remote", "XY receive: Packet 0",
                                  "XY receive: Transfer complete", "XY receive: END"}));
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// The sender reacts to NAK alone. After seven unanswered 'C' requests the eighth request is a NAK,
// and the second handshake opens with NAK at once instead of trying 'C' again. From then on the
// transcript reads: start, block 0 acknowledged, start, block 1 acknowledged, EOT refused, EOT
// acknowledged.
TEST_F(DownloadTest, ChecksumFallbackHoldsForTheSecondHandshake) {
  peer.Then("\x15", Frame(0, BlockZero("f", "5"), false));
  peer.Then("\x15", Frame(1, Padded("hello", 128, '\x1a'), false));
  peer.ThenEot("\x06");
  Receive('Y');
  EXPECT_EQ(Written(), "CCCCCCC\x15\x06\x15\x06\x15\x06");
  EXPECT_EQ(ReadFile("f"), "hello");
}

TEST_F(DownloadTest, FailuresAndTheirLines) {
  struct Case {
    const char* name;
    char letter;
    const char* requestName;
    std::vector<Step> script;
    Lines lines;
  };
  // How far a transfer got can be read from its lines. An invalid letter stops before "Waiting for
  // remote" and has no END line. The file is opened after the handshake but before the first
  // packet line, so a name that cannot be created shows no "Packet 1". With YMODEM the file is
  // opened after block 0 and before the second handshake, which is why "g" exists although no data
  // came.
  const Case cases[] = {
      {"letter 1", '1', "out", {}, {"XYERROR: Invalid command line"}},
      {"letter z", 'z', "out", {}, {"XYERROR: Invalid command line"}},
      {"silent sender", 'X', "out", {}, {"XY receive: Waiting for remote",
                                          "XYERROR: Timeout waiting for remote", "XY receive: END"}},
      {"cannot create", 'X', "no/such/dir", {{"C", "\x01"}},
       {"XY receive: Waiting for remote", "XYERROR: Unable to open no/such/dir", "XY receive: END"}},
      {"handshake answered with 0xFF", 'X', "ff", {{"C", "\xff"}},
       {"XY receive: Waiting for remote", "XY receive: Packet 1", "XYERROR: Unexpected character",
        "XY receive: END"}},
      {"second handshake silent", 'Y', "out", {{"C", Frame(0, BlockZero("g", "1"))}},
       {"XY receive: Waiting for remote", "XY receive: Packet 0", "XY receive: File g",
        "XY receive: 1 total packets", "XYERROR: Timeout waiting for remote", "XY receive: END"}},
      {"cancelled", 'X', "cancelled", {{"C", "\x18"}},
       {"XY receive: Waiting for remote", "XY receive: Packet 1",
        "XY receive: Transfer canceled by remote", "XY receive: END"}},
      {"EOT not sent again", 'X', "short", {{"C", Frame(1, Pattern(128))}, {"\x06", "\x04"}},
       {"XY receive: Waiting for remote", "XY receive: Packet 1", "XY receive: Packet 2",
        "XYERROR: Timeout waiting for remote", "XY receive: END"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.out.clear();
    ScriptedPeer sender(device);
    for (const Step& s : c.script) sender.Then(s.trigger, s.send);
    Receive(c.letter, c.requestName);
    EXPECT_EQ(StatusLines(), c.lines);
  }
  // Four of the cases ask for this name: the two invalid letters, the silent XMODEM sender and the
  // YMODEM transfer, which uses the name from block 0 instead.
  EXPECT_FALSE(std::filesystem::exists("out")) << "a silent sender leaves no file";
  EXPECT_EQ(ReadFile("g"), "") << "the file of a failed second handshake stays";
  EXPECT_EQ(ReadFile("short"), Pattern(128)) << "an unconfirmed end keeps what was acknowledged";
}

TEST_F(DownloadTest, NoiseWhereAHeaderIsDueEndsNoFileEarly) {
  // A stray 0x04 before block 2, or block 4 without its start byte (its number 0x04 then stands
  // where the header belongs): never "Transfer complete" on a short file.
  struct Case {
    const char* name;
    char letter;
    size_t damaged;  // the data block the noise hits, from 1
    bool lostStart;  // its start byte is lost; otherwise a 0x04 comes before it
    Lines tail;
    size_t kept;  // blocks in the file afterwards
  };
  const Lines complete = {"XY receive: Transfer complete", "XY receive: END"};
  const Lines unexpected = {"XYERROR: Unexpected character", "XY receive: END"};
  // After a stray 0x04 the real start byte arrives as the reply to the NAK, so the block is read
  // and all five are kept. Without the start byte of block 4 the byte after 0x04 is the complement
  // 0xFB, which is no header, so the download stops with three blocks.
  const Case cases[] = {
      {"X, stray 0x04", 'X', 2, false, complete, 5},
      {"X, start of block 4 lost", 'X', 4, true, unexpected, 3},
      {"Y, stray 0x04", 'Y', 2, false, complete, 5},
      {"Y, start of block 4 lost", 'Y', 4, true, unexpected, 3},
  };
  // Exactly five blocks long, so no padding is involved and both protocols must leave the same
  // bytes.
  const std::string content = Pattern(5 * 128, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.out.clear();
    device.ClearLog();
    const bool y = c.letter == 'Y';
    ScriptedPeer sender(device);
    if (y) sender.Then("C", Frame(0, BlockZero("f", std::to_string(content.size()))));
    for (size_t i = 1; i <= 5; ++i) {
      std::string frame = Frame(static_cast<int>(i), content.substr((i - 1) * 128, 128));
      if (i == c.damaged) frame = c.lostStart ? frame.substr(1) : kEot + frame;
      sender.Then(i == 1 ? "C" : "\x06", frame);
    }
    sender.ThenEot("\x06");
    Receive(c.letter, "f");
    Lines lines = StatusLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()), c.tail);
    // The third line from the end is the last packet line: 6 when the EOT follows five blocks,
    // otherwise the number of the damaged block.
    EXPECT_EQ(lines.end()[-3],
              "XY receive: Packet " + std::to_string(c.tail == complete ? 6 : c.damaged));
    EXPECT_EQ(ReadFile("f"), content.substr(0, c.kept * 128));
    // The next case must start without the file, because an existing one would be kept and the new
    // data written beside it under the partial name.
    std::filesystem::remove("f");
  }
}

// Runs once with a valid letter and once with an invalid one. The settings are changed and put
// back in both, so the restoring does not depend on a transfer having taken place.
TEST_F(DownloadTest, PortSettingsDuringAndAfter) {
  for (char letter : {'X', 'q'}) {
    SCOPED_TRACE(letter);
    std::memcpy(device.lineControl, "\x07\x02\x00\x00", 4);
    const std::vector<uint8_t> dcbBefore(device.dcb, device.dcb + DCB_SIZE);
    device.ClearLog();
    uint8_t lineDuring[4] = {};
    uint8_t flowDuring = 0;
    ScriptedPeer sender(device);
    // These data bytes would suffer from the settings that are switched off: XON, XOFF and a zero
    // byte, followed by the cancel character, which inside a block is plain data. The length is
    // given because the zero would otherwise end the literal.
    sender.Then("C", Frame(1, Padded(std::string("\x11\x13\0\x18", 4), 128, '\0')));
    sender.ThenEot("\x06");
    // The scripted sender's own callback is copied into inner before it is replaced, and is called
    // last, so the settings are sampled before the sender reacts.
    device.onWrite = [&, inner = device.onWrite](std::span<const uint8_t> bytes) {
      std::memcpy(lineDuring, device.lineControl, 4);
      flowDuring = device.dcb[DCB_FLOW_REPLACE];
      inner(bytes);
    };
    Receive(letter);
    Lines log = device.IoctlLog();
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log[0], "1/62 d=07 02 00 00");
    EXPECT_EQ(log[1], "1/42 p=08 00 00 00");
    EXPECT_EQ(log[2], "1/73 d=b8 0b 64 00 01 4b 06 00 00 11 13");
    EXPECT_EQ(log[3], "1/73 d=b8 0b 64 00 01 4b 06 00 00 11 13");
    // The flow byte goes from 0x4B to 0x40: the bits of 0x0B are cleared and the others stay. At
    // the end the line control is restored first and this block after it, with 0x4B back in place.
    EXPECT_EQ(log[4], "1/53 p=b8 0b 64 00 01 40 06 00 00 11 13");
    EXPECT_EQ(log[log.size() - 2], "1/42 p=07 02 00 00");
    EXPECT_EQ(log.back(), "1/53 p=b8 0b 64 00 01 4b 06 00 00 11 13");
    EXPECT_EQ(std::vector<uint8_t>(device.dcb, device.dcb + DCB_SIZE), dcbBefore);
    if (letter == 'X') {
      EXPECT_EQ(log[5], "b/01 p=00");
      EXPECT_EQ(lineDuring[0], 8);
      EXPECT_EQ(flowDuring & 0x0B, 0) << "no XON/XOFF, no NUL stripping while receiving";
      EXPECT_EQ(ReadFile("out").substr(0, 4), std::string("\x11\x13\0\x18", 4));
    } else {
      // Five requests before the transfer and two to restore.
      EXPECT_EQ(log.size(), 7u) << "no flush for an invalid letter";
    }
    // The callback refers to variables of this iteration and must not be called after it.
    device.onWrite = nullptr;
  }
  // With the first byte already 8 there is nothing to change, so no line control request may
  // appear, neither at the start nor at the end. No sender is scripted here; the timeout does not
  // matter for the log.
  std::memcpy(device.lineControl, "\x08\x00\x00\x00", 4);
  device.ClearLog();
  Receive('X');
  for (const std::string& r : device.IoctlLog()) EXPECT_EQ(r.find("1/42"), std::string::npos);
}

TEST_F(DownloadTest, BlockZeroNamesChooseOnlyAFileHere) {
  struct Case {
    std::string sent;
    const char* created;  // nullptr: refused
    std::string shown;    // in the status line
  };
  // Must outlive the table, which keeps a pointer to its characters.
  const std::string name79(79, 'n');
  // What follows the last slash or backslash is the name, and folders before it are dropped. A
  // name is refused when nothing remains, when the rest is "." or "..", or when it holds control
  // characters, which the status line shows as '?'. Bytes above 0x7F are kept. The longest
  // accepted name has 79 characters; one of 80 is refused, not shortened, and only its display is
  // cut to 79.
  const Case cases[] = {
      {"../x", "x", "x"},
      {"/etc/x", "x", "x"},
      {"a/b/c.txt", "c.txt", "c.txt"},
      {"a\\b\\d.txt", "d.txt", "d.txt"},
      {"..\\..\\e", "e", "e"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {name79, name79.c_str(), name79},
      {"dir/", nullptr, "dir/"},
      {"..", nullptr, ".."},
      {"a/.", nullptr, "a/."},
      {"x/..", nullptr, "x/.."},
      {"bad\nname", nullptr, "bad?name"},
      {"tab\tname", nullptr, "tab?name"},
      {std::string(80, 'l'), nullptr, std::string(79, 'l')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    host.out.clear();
    ScriptedPeer sender(device);
    sender.Then("C", Frame(0, BlockZero(c.sent, "3")));
    sender.Then("C", Frame(1, Padded("abc", 128, '\x1a')));
    sender.ThenEot("\x06");
    Receive('Y');
    Lines lines = StatusLines();
    ASSERT_GE(lines.size(), 3u);
    if (c.created != nullptr) {
      EXPECT_EQ(lines[2], "XY receive: File " + c.shown);
      EXPECT_EQ(ReadFile(c.created), "abc");
      EXPECT_STREQ(name, c.created);
      std::filesystem::remove(c.created);
    } else {
      EXPECT_EQ(lines[2], "XYERROR: Unable to open " + c.shown);
      // Waiting, packet 0, the error and END: after a refusal there is no second handshake.
      EXPECT_EQ(lines.size(), 4u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  }
}

// The name fills the block to its last byte without a zero, so the search for its end must stop at
// the block's limit.
TEST_F(DownloadTest, NameWithoutTerminatorIsRefused) {
  peer.Then("C", Frame(0, std::string(128, 'z')));
  Receive('Y');
  EXPECT_EQ(StatusLines()[2], "XYERROR: Unable to open " + std::string(79, 'z'));
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

TEST_F(DownloadTest, SizesThatGiveNoSizeWriteWholeBlocks) {
  const std::string data = Pattern(256);
  struct Case {
    std::string sizeText;
    size_t written;
  };
  // Text that is no number, a negative one or one too large gives no size, and both blocks are
  // written whole. Leading blanks and a plus sign are accepted, and fields after the size do not
  // disturb it. A size of 300 leaves 256 bytes, since a file is cut to its size but not extended
  // to it. "0" is a real size and must not be confused with a missing one.
  const Case cases[] = {
      {"", 256}, {"abc 300", 256}, {"-5", 256}, {" \t+200", 200},
      {"99999999999999", 256}, {"300 13723155 100644", 256}, {"0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizeText);
    ScriptedPeer sender(device);
    sender.Then("C", Frame(0, BlockZero("s", c.sizeText)));
    sender.Then("C", Frame(1, data.substr(0, 128)));
    sender.Then("\x06", Frame(2, data.substr(128)));
    sender.ThenEot("\x06");
    Receive('Y');
    EXPECT_EQ(ReadFile("s"), data.substr(0, c.written));
  }
}

// The file's modification time in seconds, or -1 when it has none to give.
int64_t ModifiedAt(const char* path) {
  // The keyword struct is needed because a function of the same name hides the type.
  struct stat st {};
  return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : -1;
}

TEST_F(DownloadTest, ModificationTimeFromBlockZero) {
  // What follows the name: the size, then the time as octal seconds, then the mode (not applied).
  // A time that is absent, 0 or does not parse leaves the file the time of its writing.
  struct Case {
    const char* after;
    int64_t time;  // 0: the file keeps its own
  };
  // The expected values start with 0 and are octal literals, matching the text in block 0. Octal
  // 20000000000 is 2 to the power 31, one more than a signed 32-bit time can hold. 22 sevens need
  // 66 bits and overflow. "18" fails on the 8, which is no octal digit, and when the size does not
  // parse, the time behind it is not used either.
  const Case cases[] = {
      {"5 14350714331 100644", 014350714331}, {"5 14350714331", 014350714331},
      {" 5\t14350714331 0", 014350714331},   {"5  20000000000 100644", 2147483648},
      {"5", 0},                               {"5 ", 0},
      {"5 0 100644", 0},                      {"5 1435071433x", 0},
      {"5 18", 0},                            {"5 -1435071433", 0},
      {"x 14350714331", 0},                   {"5 7777777777777777777777", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    // Taken before the transfer, so a file that keeps its own time cannot be older, apart from the
    // second of tolerance allowed below.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    ScriptedPeer sender(device);
    sender.Then("C", Frame(0, BlockZero("t", c.after)));
    sender.Then("C", Frame(1, Padded("hello", 128, '\x1a')));
    sender.ThenEot("\x06");
    Receive('Y');
    ASSERT_EQ(StatusLines().end()[-2], "XY receive: Transfer complete");
    if (c.time != 0) {
      EXPECT_EQ(ModifiedAt("t"), c.time);
    } else {
      EXPECT_GE(ModifiedAt("t"), before - 1);
    }
  }
  // A file that did not arrive whole keeps the time of its writing, as far as it came.
  host.out.clear();
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  ScriptedPeer sender(device);
  sender.Then("C", Frame(0, BlockZero("cut", "300 14350714331 100644")));
  sender.Then("C", Frame(1, Pattern(128)));
  sender.Then("\x06", "\x18");
  Receive('Y');
  EXPECT_EQ(StatusLines().end()[-2], "XY receive: Transfer canceled by remote");
  EXPECT_EQ(ReadFile("cut"), Pattern(128));
  EXPECT_GE(ModifiedAt("cut"), before - 1);
}

TEST_F(DownloadTest, FailedDiskWriteIsNeverAcknowledgedAsAWholeFile) {
  // The blocks are held for the disk and acknowledged; what the disk refuses (the file-size
  // limit, in a child process so it reaches no other test) shows when they are written out, at
  // the latest before the EOT would be acknowledged, which then is not.
  auto receiveUnderLimit = [this] {
    // The two blocks make 256 bytes, so the limit falls inside the second one.
    rlimit limit{200, 200};
    setrlimit(RLIMIT_FSIZE, &limit);
    Sender({Frame(1, Pattern(128)), Frame(2, Pattern(128))});
    Receive('X');
    const Lines lines{"XY receive: Waiting for remote", "XY receive: Packet 1",
                      "XY receive: Packet 2",           "XY receive: Packet 3",
                      "XYERROR: Error on disk write",   "XY receive: END"};
    // The parent sees nothing of the child but its exit status, so the comparison is folded into
    // it. The transcript has two ACKs and the NAK for the first EOT, and no ACK for the second. A
    // zero status also means that the limit's signal did not kill the process.
    std::exit(StatusLines() == lines && Written() == "C\x06\x06\x15" ? 0 : 1);
  };
  EXPECT_EXIT(receiveUnderLimit(), testing::ExitedWithCode(0), "");
}

TEST_F(DownloadTest, FileSizeLimitMidFile) {
  // In a child process, so the limit reaches no other test. The file keeps what the limit
  // allows, and the receive fails where that was found: before the EOT is acknowledged when the
  // limit falls in the last bytes held, at the write-out that crosses it when it falls earlier.
  struct Case {
    int blocks;
    rlim_t limit;
    bool foundAtEot;
  };
  // Ten blocks make 1280 bytes, which are still held when the EOT comes, so all ten are
  // acknowledged before the error is found. 400 blocks make 51200 bytes, so a write-out happens
  // along the way and crosses 20000 before the last block is acknowledged.
  const Case cases[] = {{10, 1000, true}, {400, 20000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::filesystem::remove("out");  // a new file each time, not one replaced
    // The case is captured by value; the code runs in the child through EXPECT_EXIT.
    auto receiveUnderLimit = [this, c] {
      rlimit limit{c.limit, c.limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      std::vector<std::string> frames;
      for (int i = 1; i <= c.blocks; ++i)
        frames.push_back(Frame(i, Pattern(128, static_cast<unsigned>(i))));
      Sender(frames);
      Receive('X');
      Lines lines = StatusLines();
      std::string written = Written();
      size_t acks = static_cast<size_t>(std::count(written.begin(), written.end(), '\x06'));
      bool failed = lines.size() >= 2 && lines[lines.size() - 2] == "XYERROR: Error on disk write";
      bool where = c.foundAtEot ? acks == static_cast<size_t>(c.blocks)
                                : acks < static_cast<size_t>(c.blocks);
      std::exit(failed && where && ReadFile("out").size() == c.limit ? 0 : 1);
    };
    EXPECT_EXIT(receiveUnderLimit(), testing::ExitedWithCode(0), "");
  }
}

TEST_F(DownloadTest, MoreBlocksThanSixteenBitsCount) {
  // YMODEM, 65600 blocks of 128 bytes: the counter passes 32767 and 65535, block 0 is taken once.
  const int blocks = 65600;
  const std::string content = Pattern(blocks * 128);
  peer.Then("C", Frame(0, BlockZero("huge", std::to_string(content.size()))));
  peer.Then("C", Frame(1, content.substr(0, 128)));
  int next = 2;
  // Builds the steps one at a time as the transfer proceeds, which avoids holding 65600 frames.
  // Blocks 2 to 65600 follow an ACK, the first EOT follows the ACK of the last block, and the
  // second EOT follows the NAK. After that it returns false to end the script.
  peer.more = [&](Step& step) {
    if (next > blocks + 2) return false;
    step.trigger = next <= blocks + 1 ? "\x06" : "\x15";
    step.send = next <= blocks ? Frame(next, content.substr((next - 1) * 128, 128)) : "\x04";
    ++next;
    return true;
  };
  Receive('Y');
  Lines lines = StatusLines();
  // Four lines come before the first packet. Then there is one line per block, one for the EOT,
  // and the two closing lines. Index 4 is therefore packet 1, and index 4 + 32767 is packet 32768.
  ASSERT_EQ(lines.size(), 4u + blocks + 3);
  EXPECT_EQ(lines[4 + 32767], "XY receive: Packet 32768");
  EXPECT_EQ(lines[4 + 65535], "XY receive: Packet 65536");
  EXPECT_EQ(lines[lines.size() - 2], "XY receive: Transfer complete");
  EXPECT_EQ(ReadFile("huge"), content);
}

// ---- What a download leaves on disk ----

// A download of "f" ended once `kib` KiB were acknowledged: by a signal raised the moment the
// last acknowledgement has gone out, or by a failure of the port write that would acknowledge
// the next block. The file then holds exactly what was acknowledged.
TEST_F(DownloadTest, EveryAcknowledgedByteIsOnDiskHoweverItEnds) {
  struct Protocol {
    char letter;
    uint16_t block;
  };
  const Protocol protocols[] = {{'X', 128}, {'X', 1024}, {'Y', 128}, {'Y', 1024}};
  const int endings[] = {SIGTERM, SIGINT, SIGHUP, 0};  // 0: a failed port write
  for (const Protocol& p : protocols) {
    for (int kib : {0, 1, 31, 32, 33}) {
      for (int ending : endings) {
        SCOPED_TRACE(std::string(1, p.letter) + std::to_string(p.block) + " " +
                     std::to_string(kib) + " KiB " + (ending ? strsignal(ending) : "write"));
        const size_t acknowledged = static_cast<size_t>(kib) * 1024;
        const size_t blocks = acknowledged / p.block;
        // Two blocks more than are to be kept, so the sender still has data to send when the fault
        // strikes and an extra block in the file would be noticed.
        const std::string content = Pattern(acknowledged + 2 * p.block, 7);
        const bool y = p.letter == 'Y';
        auto download = [&] {
          ScriptedPeer sender(device);
          if (y) sender.Then("C", Frame(0, BlockZero("f", std::to_string(content.size()))));
          for (size_t i = 1; i <= blocks + 2; ++i)
            sender.Then(i == 1 ? "C" : "\x06", Frame(static_cast<int>(i),
                                                       content.substr((i - 1) * p.block, p.block)));
          // Where the fault strikes: just after the last acknowledgement to keep, or the last
          // start request when none is kept.
          size_t acks = 0;
          size_t requests = 0;
          // The sender's callback runs first, so its next frame is already under way when the
          // fault comes. For YMODEM the first ACK belongs to block 0 and is not counted as data:
          // with 1 KiB in 128-byte blocks, eight data ACKs are due and the fault strikes at the
          // ninth ACK. When nothing is to be kept it strikes at the first 'C' for XMODEM and at
          // the second for YMODEM, by which time the file is open.
          device.onWrite = [&, inner = device.onWrite](std::span<const uint8_t> bytes) {
            inner(bytes);
            acks += bytes[0] == kAck;
            requests += bytes[0] == 'C';
            size_t dataAcks = acks - (y && acks > 0 ? 1 : 0);
            bool due = blocks > 0 ? bytes[0] == kAck && dataAcks == blocks
                                  : bytes[0] == 'C' && requests == (y ? 2u : 1u);
            if (!due) return;
            if (ending != 0) raise(ending);
            // Makes the write after this one fail. The next block has then arrived, but its ACK
            // cannot go out, so that block must not be in the file.
            device.failWriteAt = device.writes + 1;
          };
          // Called directly, because the Receive() helper expects 0 and a failed port write
          // returns the port's error code.
          return XyReceiveCommand(name, p.letter, &context, linkError, sizeof linkError);
        };
        std::snprintf(name, sizeof name, "f");
        // The signal ends a child process, whose copy of the port and its callback goes with it.
        // The file is shared through the folder, so the parent can check it. The write failure
        // runs in the parent and has to clear the callback afterwards.
        if (ending != 0) {
          EXPECT_EXIT(download(), testing::KilledBySignal(ending), "");
        } else {
          host.out.clear();
          EXPECT_EQ(download(), device.failCode);
          EXPECT_STREQ(linkError, "failed to write characters to serial port");
          EXPECT_NE(StatusLines().back(), "XY receive: END") << "no line after the failed write";
          device.onWrite = nullptr;
        }
        EXPECT_EQ(ReadFile("f"), content.substr(0, acknowledged));
        std::filesystem::remove("f");
      }
    }
  }
}

TEST_F(DownloadTest, OnlyARegularFileOfItsOwnIsWritten) {
  // Names that stand for something other than a regular file, given by the host (XMODEM) and by
  // the sender (YMODEM): refused, with nothing outside touched and nothing waited on.
  WriteFile("outside.txt", "outside");
  // The targets are left where the end of the test can inspect them. Following the dangling link
  // would create "nowhere", following "dirlink" leads into the folder, and opening the FIFO for
  // writing would block because nobody reads from it.
  std::filesystem::create_directory("folder");
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  std::filesystem::create_symlink("outside.txt", "link");
  std::filesystem::create_symlink("folder", "dirlink");
  std::filesystem::create_symlink("nowhere", "dangling");
  const char* names[] = {"link", "dirlink", "dangling", "fifo", "folder"};
  // XMODEM takes the hostile name from the request. YMODEM takes it from block 0, so there the
  // refusal comes after an acknowledged block.
  for (char letter : {'X', 'Y'}) {
    for (const char* hostile : names) {
      SCOPED_TRACE(std::string(1, letter) + " " + hostile);
      host.out.clear();
      ScriptedPeer sender(device);
      if (letter == 'Y') sender.Then("C", Frame(0, BlockZero(hostile, "3")));
      sender.Then("C", Frame(1, Padded("abc", 128, '\x1a')));
      sender.ThenEot("\x06");
      Receive(letter, hostile);
      const Lines lines = StatusLines();
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines.end()[-2], std::string("XYERROR: Unable to open ") + hostile);
    }
  }
  // A device, by the host's name.
  host.out.clear();
  ScriptedPeer sender(device);
  sender.Then("C", Frame(1, Padded("abc", 128, '\x1a')));
  Receive('X', "/dev/null");
  EXPECT_EQ(StatusLines().end()[-2], "XYERROR: Unable to open /dev/null");

  EXPECT_EQ(ReadFile("outside.txt"), "outside");
  EXPECT_TRUE(std::filesystem::is_empty("folder"));
  EXPECT_FALSE(std::filesystem::exists("nowhere"));
  EXPECT_TRUE(std::filesystem::is_fifo("fifo"));
}

TEST_F(DownloadTest, AFileReplacedOnlyWhenTheNewOneIsWhole) {
  // The old file stays as it was until the new one has arrived whole; what arrived of one that
  // did not stays beside it under the partial name, which replaces anything left there before.
  const std::string content = Pattern(300, 5);
  struct Case {
    const char* name;
    char letter;
    bool complete;
  };
  const Case cases[] = {
      {"X, complete", 'X', true},
      {"X, canceled", 'X', false},
      {"Y, complete", 'Y', true},
      {"Y, canceled", 'Y', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("exist.txt", "old content");
    // Set explicitly so that the mode checked below comes from the old file and not from the
    // defaults for a new one.
    chmod("exist.txt", 0640);
    WriteFile(".exist.txt.zv-part", "left by an earlier download");
    host.out.clear();
    ScriptedPeer sender(device);
    if (c.letter == 'Y') sender.Then("C", Frame(0, BlockZero("exist.txt", "300")));
    sender.Then("C", Frame(1, content.substr(0, 128)));
    if (c.complete) {
      sender.Then("\x06", Frame(2, content.substr(128, 128)));
      sender.Then("\x06", Frame(3, Padded(content.substr(256), 128, '\x1a')));
      sender.ThenEot("\x06");
    } else {
      // Cancels after the first data block. The ACK for block 0 does not trigger this step, since
      // the script is still waiting for a 'C' at that point.
      sender.Then("\x06", "\x18");
    }
    Receive(c.letter, "exist.txt");
    // A complete XMODEM file keeps its padding and has 384 bytes, a complete YMODEM file has 300,
    // and a canceled one has the single acknowledged block in either protocol.
    const std::string arrived =
        c.complete ? (c.letter == 'Y' ? content : Padded(content, 384, '\x1a'))
                   : content.substr(0, 128);
    struct stat st {};
    if (c.complete) {
      EXPECT_EQ(ReadFile("exist.txt"), arrived);
      EXPECT_FALSE(std::filesystem::exists(".exist.txt.zv-part"));
    } else {
      EXPECT_EQ(ReadFile("exist.txt"), "old content");
      EXPECT_EQ(ReadFile(".exist.txt.zv-part"), arrived);
    }
    // The old permissions must be on whichever file holds the new data, including the partial one,
    // so an unfinished download is not open to more users than the original was.
    ASSERT_EQ(stat(c.complete ? "exist.txt" : ".exist.txt.zv-part", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the old file's permissions";
    std::filesystem::remove(".exist.txt.zv-part");
  }
  // No sender can choose a partial name, to have a download write to or over one.
  host.out.clear();
  ScriptedPeer sender(device);
  sender.Then("C", Frame(0, BlockZero(".exist.txt.zv-part", "3")));
  Receive('Y');
  EXPECT_EQ(StatusLines()[2], "XYERROR: Unable to open .exist.txt.zv-part");
}

// The dot goes in front of the last component, not of the whole path, so the partial file lies in
// the same folder as its target.
TEST(PartialName, BesideTheFileInItsFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"x", ".x.zv-part"},
      {"dir/sub/x.bin", "dir/sub/.x.bin.zv-part"},
      {"/abs/x", "/abs/.x.zv-part"},
  };
  for (const auto& [name, partial] : cases) {
    char buffer[XY_PARTIAL_NAME_SIZE];
    XyPartialName(name, buffer);
    EXPECT_STREQ(buffer, partial);
  }
  // The longest name has XY_NAME_SIZE - 1 characters. The leading dot, the eight characters of the
  // suffix and the terminator bring the buffer needed to XY_NAME_SIZE + 9.
  char longest[XY_PARTIAL_NAME_SIZE];
  XyPartialName(std::string(XY_NAME_SIZE - 1, 'n').c_str(), longest);
  EXPECT_EQ(std::string(longest), "." + std::string(XY_NAME_SIZE - 1, 'n') + ".zv-part");
  EXPECT_TRUE(XyIsPartialName(".x.zv-part"));
  // Dot, suffix and something between them are all required: ".zv-part" has an empty name in the
  // middle and does not count as partial.
  for (const char* other : {"x.zv-part", ".zv-part", ".x.zv-par", "x"})
    EXPECT_FALSE(XyIsPartialName(other)) << other;
}

}  // namespace
