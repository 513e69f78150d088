// Start-up and the command loop against simulated host streams and a simulated port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/sim/sim.h"
#include "tests/unit/support.h"

namespace {

// The first argument is copied whole, then come the default characteristics, then the remaining
// arguments translated into parser words. The parser lets a later word win, so arguments after the
// first override the defaults: for COM2 BAUD9600 the text holds 2400 and then 9600, and 9600
// counts. A rate inside the first argument stands before the 2400.
TEST(PortSpec, AssembledFromTheCommandLine) {
  struct Case {
    std::vector<const char*> args;
    const char* spec;
  };
  const Case cases[] = {
      {{}, " 2400 tandem nopar databits 8 stopbits 1"},
      {{"COM2"}, "COM2 2400 tandem nopar databits 8 stopbits 1"},
      {{"COM2", "BAUD9600", "evenparity"}, "COM2 2400 tandem nopar databits 8 stopbits 1 9600 evenpar"},
      {{"COM1", "baud9600"}, "COM1 2400 tandem nopar databits 8 stopbits 1 9600"},
      {{"COM1", "BAUD19200"}, "COM1 2400 tandem nopar databits 8 stopbits 1 BAUD19200"},
      {{"COM1 9600"}, "COM1 9600 2400 tandem nopar databits 8 stopbits 1"},
      {{"COM1", "StopBits2", "DATABITS7", "oddParity", "-tandem", "19200"},
       "COM1 2400 tandem nopar databits 8 stopbits 1 stopbits 2 databits 7 oddpar -tandem 19200"},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv{const_cast<char*>("zoveveru")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    char spec[PORT_SPEC_SIZE];
    ASSERT_TRUE(HostBuildPortSpec(static_cast<int>(argv.size()), argv.data(), spec, sizeof spec));
    EXPECT_STREQ(spec, c.spec);
  }
}

TEST(PortSpec, ACommandLineThatDoesNotFitIsRefused) {
  // 127 characters fit with the terminator; one more does not.
  std::string first = "COM1" + std::string(127 - 4 - 40, ' ');
  char* argv[] = {const_cast<char*>("zoveveru"), first.data()};
  char spec[PORT_SPEC_SIZE];
  EXPECT_TRUE(HostBuildPortSpec(2, argv, spec, sizeof spec));
  EXPECT_EQ(std::strlen(spec), 127u);
  first += ' ';
  // Appending may move the string's storage, so the pointer has to be taken again.
  argv[1] = first.data();
  EXPECT_FALSE(HostBuildPortSpec(2, argv, spec, sizeof spec));
}

class CommandLoopTest : public HostFixture {};

// The fixture has already run the start-up, so the banner is in host.out before any pass. The flow
// bits and the rate show that the default characteristics reached the device.
TEST_F(CommandLoopTest, BannerIsReadyAndTwoLineFeeds) {
  EXPECT_EQ(host.out, std::string("READY\n\n"));
  EXPECT_TRUE(host.err.empty());
  EXPECT_EQ(device.dcb[DCB_FLOW_REPLACE] & 0x03, 0x03) << "the defaults ask for XON/XOFF";
  EXPECT_EQ(device.bitRate, 2400);
}

// One pass must carry the 255 remaining bytes unchanged. They include 0x04, which ends a request
// from the host but is plain data when it comes from the port.
TEST_F(CommandLoopTest, EchoesEveryByteButNul) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  device.Feed(all);
  Pass();
  EXPECT_EQ(Output(), all.substr(1));
}

// The letter works in either case, and the character after it is skipped whatever it is, so
// "THello" sends "ello". The text runs from index 2 to the first NUL or the end of the request.
// Success prints no status.
TEST_F(CommandLoopTest, TextRequests) {
  struct Case {
    const char* name;
    std::string request;
    std::string sent;
  };
  const Case cases[] = {
      {"lower-case t", "t hello", "hello"},
      {"separator unseen", "THello", "ello"},
      {"stops at a NUL", std::string("T ab\0cd", 7), "ab"},
      {"bytes unchanged", "T \r\n\xff\x1b", "\r\n\xff\x1b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The device's record grows from write to write, so it is emptied to leave just this row's
    // bytes.
    device.written.clear();
    Request(c.request);
    EXPECT_EQ(Written(), c.sent);
    EXPECT_EQ(Output(), "");
  }
}

// Two characters are enough for a valid request with empty text, whereas "T" alone is refused. The
// empty text must not reach the port as a write.
TEST_F(CommandLoopTest, TwoCharacterTextWritesNothingAndReportsNothing) {
  Request("T ");
  EXPECT_TRUE(device.written.empty());
  EXPECT_EQ(Output(), "");
}

TEST_F(CommandLoopTest, InvalidRequests) {
  const std::string kInvalid = Status("ZOVEVERU ERROR: Invalid command");
  // 0xd4 is 'T' with the high bit set and must not pass for the letter. The leading space in the
  // last request is not skipped either.
  for (std::string request : {std::string(), std::string("T"), std::string("x hello"),
                              std::string("\x80"), std::string("\xd4 text"), std::string(" T a")}) {
    SCOPED_TRACE(request);
    Request(request);
    EXPECT_EQ(Output(), kInvalid);
  }
  EXPECT_TRUE(device.written.empty());
}

TEST_F(CommandLoopTest, LongestRequestIsTakenAndLongerOnesRefusedWhole) {
  // 509 characters and the two of "T " make the longest request, 511 bytes. One byte more refuses
  // it whole, with no part sent to the port. A much longer one gives a single status line, and its
  // excess must not run into the request after it.
  std::string text(509, 'a');
  Request("T " + text);  // 511 bytes
  EXPECT_EQ(Written(), text);
  device.written.clear();
  Request("T " + text + "b");
  EXPECT_EQ(Output(), Status("ZOVEVERU ERROR: Invalid command"));
  EXPECT_TRUE(device.written.empty());
  Request("T " + std::string(5000, 'z'));
  EXPECT_EQ(Output(), Status("ZOVEVERU ERROR: Invalid command"));
  Request("T ok");
  EXPECT_EQ(Written(), "ok");
}

TEST_F(CommandLoopTest, BufferedRequestsAreTakenWholeWithTheEchoBeforeEach) {
  // Four requests in one chunk: "T a", "T b", an empty one and "T c". The empty one, made by the
  // two 0x04 in a row, gets an error status in its own pass.
  host.Input("T a\x04T b\x04\x04T c\x04");
  device.Feed("port");
  // Naps are measured from here, so those taken during start-up do not count. The four passes with
  // a request add none, and the fifth adds one.
  uint64_t sleeps = host.sleeps;
  // A pass takes a request that came whole, echoes what the port brought meanwhile, dispatches
  // it, and the next pass starts at once; the loop naps only once nothing is left to take.
  Pass();
  EXPECT_EQ(Output(), "port");
  EXPECT_EQ(Written(), "a");
  device.Feed("more");
  Pass();
  EXPECT_EQ(Output(), "more");
  EXPECT_EQ(Written(), "ab");
  Pass();
  EXPECT_EQ(Output(), Status("ZOVEVERU ERROR: Invalid command"));
  Pass();
  EXPECT_EQ(Written(), "abc");
  EXPECT_EQ(host.sleeps - sleeps, 0u);
  Pass();
  EXPECT_EQ(host.sleeps - sleeps, 1u);
}

// An unfinished request must not hold back the echo. Each pass gets one request byte and three
// port bytes, and the three must be out before the request is complete.
TEST_F(CommandLoopTest, PortDataBetweenRequestBytesIsEchoedAtOnce) {
  std::string request = "T slow";
  for (char c : request) {
    host.Input(std::string(1, c));
    device.Feed(std::string("<") + c + ">");
    Pass();
    EXPECT_EQ(Output(), std::string("<") + c + ">");
  }
  host.Input("\x04");
  Pass();
  EXPECT_EQ(Written(), "slow");
}

// The end of the host's input does not end the loop. The request sent before it is still carried
// out, and port data is echoed many passes later.
TEST_F(CommandLoopTest, EndOfInputKeepsTheEchoGoing) {
  host.Input("T x\x04");
  host.EndInput();
  for (int i = 0; i < 10; ++i) Pass();
  EXPECT_EQ(Written(), "x");
  device.Feed("still here");
  Pass();
  EXPECT_EQ(Output(), "still here");
  EXPECT_EQ(HostInputAvailable(), 0);
}

// HostInputIndex counts the bytes taken from the chunk that has arrived, and -1 means a read is
// under way. Taking the third byte of "T a" uses the chunk up and starts the next read, which
// picks up the two bytes of "b\x04". Until then the second chunk stays with the host.
TEST_F(CommandLoopTest, NextReadStartsOnlyWhenTheBufferIsUsedUp) {
  host.Input("T a");
  host.Input("b\x04");
  EXPECT_EQ(HostInputAvailable(), 3);
  HostInputGetByte();
  HostInputGetByte();
  EXPECT_EQ(host.PendingChunks(), 1u);
  EXPECT_EQ(HostInputIndex, 2);
  HostInputGetByte();
  EXPECT_EQ(HostInputIndex, -1) << "a new read is in flight";
  EXPECT_EQ(HostInputAvailable(), 2);
  EXPECT_EQ(host.PendingChunks(), 0u);
}

}  // namespace

namespace {

// U and D through the command loop, with a scripted far side on the port.
std::string ReadFileText(const char* name) {
  // A file that cannot be opened reads as an empty string, so a missing file fails a comparison
  // with expected text.
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs each test inside its own temporary directory, because transfers open files by bare name
// relative to the current one.
class TransferRequestTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char pattern[] = "/tmp/zv-host-XXXXXX";
    dir_ = mkdtemp(pattern);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it, so the process never stays in one that is gone.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
    HostFixture::TearDown();
  }
  std::filesystem::path dir_;
  std::filesystem::path previous_;
};

// The character at index 2 is skipped unseen, so "UYreport.txt" gives "eport.txt". After that only
// spaces are removed: a tab ends the skipping, and trailing characters belong to the name. A
// request too short to hold a name gives an empty one.
TEST_F(TransferRequestTest, NameFromIndexThreeWithLeadingSpacesRemoved) {
  struct Case {
    std::string request;
    std::string name;
  };
  const Case cases[] = {
      {"ux   report.txt", "report.txt"},
      {"UYreport.txt", "eport.txt"},
      {"UX \t tab", "\t tab"},
      {"UX trailing \r ", "trailing \r "},
      {"DY ", ""},
      {"DY", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // With the '#' filling, an empty result proves that the request stored a terminator itself.
    std::memset(RequestName, '#', sizeof RequestName);
    // Letter 'k' is refused by both commands, so nothing is sent and the name is all that shows.
    std::string request = c.request;
    request[1] = 'k';
    Request(request);
    EXPECT_EQ(Output(), Status("XYERROR: Invalid command line"));
    EXPECT_STREQ(RequestName, c.name.c_str());
  }
}

// In "Uk stale-name" the name starts at index 3, which lies past the end of the shorter requests
// that follow. They must yield an empty name, not those older bytes.
TEST_F(TransferRequestTest, ShortRequestsNeverReuseAnEarlierName) {
  Request("Uk stale-name");
  Output();
  Request("UX");
  EXPECT_EQ(Output(), Status("XYERROR: Unable to open ") + Status("XY send: Transfer failed") +
                          Status("XY send: END"));
  Request("D");  // the letter is the request's own NUL
  EXPECT_EQ(Output(), Status("XYERROR: Invalid command line"));
  EXPECT_STREQ(RequestName, "");
}

TEST_F(TransferRequestTest, NameTooLongForTheBufferIsRefused) {
  // The limit of 79 applies to the name once the leading spaces are gone, so the three spaces here
  // cost nothing. With 80 characters the command loop refuses the request itself, and no transfer
  // starts.
  Request("UX   " + std::string(79, 'n'));
  EXPECT_EQ(Output(), Status("XYERROR: Unable to open " + std::string(79, 'n')) +
                          Status("XY send: Transfer failed") + Status("XY send: END"));
  Request("UX " + std::string(80, 'n'));
  EXPECT_EQ(Output(), Status("ZOVEVERU ERROR: Invalid command"));
  EXPECT_TRUE(device.written.empty());
}

TEST_F(TransferRequestTest, HostBytesDuringATransferWaitForItsEnd) {
  // The request and two more arrive in one chunk; a text request sent while the upload runs
  // reaches the port only after the upload's last status line.
  {
    std::ofstream("f", std::ios::binary) << std::string(10, 'x');
  }
  host.Input("UX f\x04T after\x04");
  // The far side's 'C', which asks for the CRC form of the protocol, arrives only after a number
  // of reads.
  device.Feed("C", 20);
  device.onWrite = [&](std::span<const uint8_t> bytes) {
    // Acknowledges whole blocks, which are longer than one byte, and the single 0x04 that ends the
    // file.
    if (bytes.size() > 1 || bytes[0] == 0x04) device.Feed("\x06");
  };
  Pass();  // "UX f" and its 0x04: the whole upload
  std::string out = Output();
  EXPECT_EQ(out.substr(out.size() - 15), Status("XY send: END"));
  EXPECT_EQ(Written().find("after"), std::string::npos);
  Pass();
  EXPECT_EQ(Written().substr(Written().size() - 5), "after");
  device.onWrite = nullptr;
}

TEST_F(TransferRequestTest, YmodemDownloadLeavesTheSendersName) {
  std::string block0(128, '\0');
  // The literal is split so that the escape ends at \0 and does not take in the digit 1. The 11
  // bytes are the name, its NUL and a file size of 1.
  std::memcpy(block0.data(), "from-peer\0" "1", 11);
  // Builds a block as the sender would: 0x01, the block number, its complement, 128 data bytes and
  // the CRC with its high byte first.
  auto frame = [](uint8_t n, const std::string& data) {
    std::string f = {'\x01', static_cast<char>(n), static_cast<char>(~n)};
    f += data;
    uint16_t crc = 0;
    for (char c : data) crc = Crc16Update(crc, static_cast<uint8_t>(c));
    f += static_cast<char>(crc >> 8);
    f += static_cast<char>(crc);
    return f;
  };
  // Counts the 'C's and so drives the sender. The first brings block 0 and the second the data
  // block. The 0x06 for that block brings 0x04 and sets 3, after which a 0x15 brings the 0x04 once
  // more. The 0x06 for block 0 comes while the count is 1 and is ignored.
  int cs = 0;
  device.onWrite = [&](std::span<const uint8_t> bytes) {
    if (bytes[0] == 'C' && ++cs == 1) device.Feed(frame(0, block0));
    if (bytes[0] == 'C' && cs == 2) device.Feed(frame(1, "z" + std::string(127, '\x1a')));
    if (bytes[0] == 0x06 && cs == 2) {
      device.Feed("\x04");
      cs = 3;
    }
    if (bytes[0] == 0x15 && cs == 3) device.Feed("\x04");  // the EOT again, as asked
  };
  Request("DY host-name");
  EXPECT_STREQ(RequestName, "from-peer");
  const std::string tail = Status("XY receive: Transfer complete") + Status("XY receive: END");
  std::string out = Output();
  // Keeps the subtraction below from wrapping around when the output is shorter than the tail.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // The block carried 'z' and 127 fill bytes. The size of 1 from block 0 cuts the file to the
  // single real byte.
  EXPECT_EQ(ReadFileText("from-peer"), "z");
  // The callback refers to locals of this test, so it is removed before they go out of scope while
  // the device lives on.
  device.onWrite = nullptr;
}

}  // namespace
