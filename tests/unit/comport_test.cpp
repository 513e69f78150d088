// ComOpen, ComRead and ComWrite on the simulated device: the exact device requests, in order,
// with their packets.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comport/comport.h"
#include "tests/sim/sim.h"

namespace {

using Log = std::vector<std::string>;

// Gives each test a simulated COM1, an unused context and a message buffer. Tests call Open, then
// compare what the device recorded or now holds with literal values.
class ComOpenTest : public testing::Test {
 protected:
  // The buffer is filled with 'x' first, so a test can tell text and zero padding that ComOpen
  // wrote from bytes it left alone.
  uint16_t Open(const char* spec) {
    std::memset(message, 'x', sizeof message);
    return ComOpen(message, sizeof message, spec, &context);
  }
  // The handle is closed only if the device is still open, since after a failed open there is none
  // to give back. This body runs before the members are destroyed, so the close still finds its
  // device.
  ~ComOpenTest() override {
    if (device.isOpen) DosClose(context.deviceHandle);
  }

  // Bound to the number 1, thus COM1. A test may make a second device with the same number; opens
  // then reach the newer one, as the tests using a local "fresh" device rely on.
  SimComDevice device{1};
  PortContext context{};
  char message[81];
};

TEST_F(ComOpenTest, PortAloneSetsOnlyTheFixedWorkingMode) {
  // A device control block with every bit set shows which bits the open keeps.
  std::memset(device.dcb, 0xFF, sizeof device.dcb);
  // Seven data bits and parity code 2 differ from the 8 and 0 the simulated device starts with, so
  // the set request shows that the open sends back what it read.
  device.lineControl[0] = 7;
  device.lineControl[1] = 2;
  ASSERT_EQ(Open("COM1"), 0);
  // Each entry is category/function in hex, then p= for the bytes sent and d= for the bytes
  // returned. No 1/41 appears because the text asks for no rate. In the control block, flow byte
  // ff becomes 6b: some bits are cleared while others survive, and the last four bytes come back
  // untouched.
  EXPECT_EQ(device.IoctlLog(), (Log{
                                   "1/62 d=07 02 00 00",
                                   "1/42 p=07 02 00 00",
                                   "1/73 d=ff ff ff ff ff ff ff ff ff ff ff",
                                   "1/53 p=b8 0b ff ff 85 6b fe ff ff ff ff",
                                   "b/01 p=00",
                                   "b/02 p=00",
                                   "1/46 p=03 ff d=00 00",
                               }));
  EXPECT_EQ(device.requests.front().kind, SimComDevice::Request::kOpen);
  EXPECT_TRUE(device.dtr && device.rts);
  EXPECT_EQ(message[0], 'x') << "success leaves the message buffer alone";
}

TEST_F(ComOpenTest, ParityAloneImpliesDataBitsAndKeepsStopBits) {
  // Stop bits and the fourth byte start non-zero, so a set request built from defaults instead of
  // from the values read would show. Only the first two bytes may change: 08 00 becomes 07 02.
  device.lineControl[2] = 2;
  device.lineControl[3] = 1;
  ASSERT_EQ(Open("COM1 evenpar"), 0);
  Log log = device.IoctlLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "1/62 d=08 00 02 01");
  EXPECT_EQ(log[1], "1/42 p=07 02 02 01");
}

// Numbers travel low byte first: 9600 is 0x2580, sent as 80 25 00 00. In the control block the
// flow byte goes from 40 to 4b, which is 08 for NUL stripping plus 03 for tandem, and Q replaces
// 11 with 51. The rate goes out before any other setting.
TEST_F(ComOpenTest, EveryWordReachesItsRequest) {
  ASSERT_EQ(Open("COM1 9600 databits 7 stopbits 2 tandem xonchar Q"), 0);
  EXPECT_EQ(device.IoctlLog(), (Log{
                                   "1/41 p=80 25 00 00",
                                   "1/62 d=08 00 00 00",
                                   "1/42 p=07 00 02 00",
                                   "1/73 d=70 17 64 00 01 40 02 00 00 11 13",
                                   "1/53 p=b8 0b 64 00 01 4b 06 00 00 51 13",
                                   "b/01 p=00",
                                   "b/02 p=00",
                                   "1/46 p=03 ff d=00 00",
                               }));
}

TEST_F(ComOpenTest, LineAndFlowWordsSetTheirBits) {
  struct Case {
    const char* spec;
    // In wire order: data bits, parity code, stop bits code, and a fourth byte that stays 0 here.
    uint8_t lineControl[4];
    uint8_t flowReplace;
    uint8_t xon, xoff;
  };
  // Parity alone picks seven data bits, as markpar shows, but an explicit databits 8 overrides
  // that. When a word is repeated the last one wins, and one stop bit is coded as 0.
  const Case cases[] = {
      {"COM1 nopar", {8, 0, 0, 0}, 0x48, 0x11, 0x13},
      {"COM1 evenpar databits 8", {8, 2, 0, 0}, 0x48, 0x11, 0x13},
      {"COM1 stopbits 2", {8, 0, 2, 0}, 0x48, 0x11, 0x13},
      {"COM1 stopbits 2 stopbits 1", {8, 0, 0, 0}, 0x48, 0x11, 0x13},
      {"COM1 markpar", {7, 3, 0, 0}, 0x48, 0x11, 0x13},
      {"COM1 tandem", {8, 0, 0, 0}, 0x4B, 0x11, 0x13},
      {"COM1 xoffchar S", {8, 0, 0, 0}, 0x48, 0x11, 0x53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    // A new device for each case keeps one case's settings from leaking into the next, because
    // words left out keep what the device already holds.
    SimComDevice fresh{1};
    PortContext port{};
    ASSERT_EQ(ComOpen(message, sizeof message, c.spec, &port), 0);
    EXPECT_EQ(0, std::memcmp(fresh.lineControl, c.lineControl, 4));
    EXPECT_EQ(fresh.dcb[DCB_FLOW_REPLACE], c.flowReplace);
    EXPECT_EQ(fresh.dcb[DCB_XON_CHAR], c.xon);
    EXPECT_EQ(fresh.dcb[DCB_XOFF_CHAR], c.xoff);
    DosClose(port.deviceHandle);
  }
  // -tandem clears both flow bits that the device had set.
  SimComDevice flowing{1};
  // Both tandem bits (03) are set on top of 40. Clearing them and adding NUL stripping (08) gives
  // 48.
  flowing.dcb[DCB_FLOW_REPLACE] = 0x43;
  PortContext port{};
  ASSERT_EQ(ComOpen(message, sizeof message, "COM1 -tandem", &port), 0);
  EXPECT_EQ(flowing.dcb[DCB_FLOW_REPLACE], 0x48);
  DosClose(port.deviceHandle);
}

TEST_F(ComOpenTest, GoodNamesInAnyCaseOpen) {
  // Covers mixed case, an optional colon, several blanks before the characteristics and a leading
  // tab.
  for (const char* spec : {"com1", "Com1:", "COM1:  9600", "\tcOm1"}) {
    SCOPED_TRACE(spec);
    SimComDevice fresh{1};
    PortContext port{};
    ASSERT_EQ(ComOpen(message, sizeof message, spec, &port), 0);
    DosClose(port.deviceHandle);
  }
  // Eight is the highest port number accepted; COM9 is among the refused names below.
  SimComDevice eight{8};
  PortContext port{};
  ASSERT_EQ(ComOpen(message, sizeof message, "com8:", &port), 0);
  DosClose(port.deviceHandle);
}

// A return of 1 means the text itself was refused. The name is judged before the characteristics,
// so "COM9 databits" reports the name although its syntax is bad too.
TEST_F(ComOpenTest, BadNamesAndBadSyntaxOpenNothing) {
  struct Case {
    const char* spec;
    const char* message;
  };
  const Case cases[] = {
      {"COM9", "illegal serial port name"},
      {"COM0", "illegal serial port name"},
      {"COM10", "illegal serial port name"},
      {"COM", "illegal serial port name"},
      {"LPT1", "illegal serial port name"},
      {"COMA", "illegal serial port name"},
      {"COM1::", "illegal serial port name"},
      {"CON1", "illegal serial port name"},
      {"COM1234567", "illegal serial port name"},
      {"", "illegal serial port name"},
      {" \t ", "illegal serial port name"},
      {"COM9 databits", "illegal serial port name"},
      {"COM1 9600 databits", "illegal syntax in port characteristics"},
      {"COM1 19200 fast", "illegal syntax in port characteristics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(Open(c.spec), 1);
    EXPECT_STREQ(message, c.message);
    // Starts at the terminator: the rest of the buffer must be zeros, not the 'x' that Open put
    // there.
    for (size_t i = std::strlen(c.message); i < sizeof message; ++i) ASSERT_EQ(message[i], 0);
  }
  // The whole text is checked before the device is touched, so even a good name with bad
  // characteristics causes no open.
  EXPECT_TRUE(device.requests.empty());
}

TEST_F(ComOpenTest, MessageIsCutToTheBuffer) {
  char small[10];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(ComOpen(small, sizeof small, "COM9", &context), 1);
  // Nine characters and the terminator fill the ten bytes. The explicit lengths make the
  // comparison include that final NUL.
  EXPECT_EQ(std::string(small, sizeof small), std::string("illegal s\0", 10));
  char tiny[1] = {'x'};
  EXPECT_EQ(ComOpen(tiny, 1, "COM9", &context), 1);
  EXPECT_EQ(tiny[0], '\0');
}

// The device's own error code is passed through unchanged, which keeps it apart from the 1 of a
// refused text.
TEST_F(ComOpenTest, DeviceThatWillNotOpen) {
  device.openError = 32;
  EXPECT_EQ(Open("COM1 9600"), 32);
  EXPECT_STREQ(message, "failed to open serial port");
  EXPECT_TRUE(device.IoctlLog().empty());
}

TEST_F(ComOpenTest, SecondOpenOfAHeldDeviceFails) {
  ASSERT_EQ(Open("COM1"), 0);
  // A separate context leaves the fixture's handle intact, so the destructor can still close the
  // first open.
  PortContext second{};
  char text[81];
  EXPECT_NE(ComOpen(text, sizeof text, "COM1", &second), 0);
  EXPECT_STREQ(text, "failed to open serial port");
}

TEST_F(ComOpenTest, WithoutARegisteredDeviceTheNameIsATerminalPath) {
  // COM7 stands for $ZOVEVERU_COM7; a path that is no terminal is no COM device.
  setenv("ZOVEVERU_COM7", "/dev/null", 1);
  // /dev/null exists and can be opened, so this case fails because it is no terminal; the next
  // path fails because it does not exist.
  EXPECT_NE(Open("COM7"), 0);
  EXPECT_STREQ(message, "failed to open serial port");
  setenv("ZOVEVERU_COM7", "/nonexistent/tty", 1);
  EXPECT_NE(Open("COM7"), 0);
  unsetenv("ZOVEVERU_COM7");
}

// ZOVEVERU_COMn_RATE for the length of a test.
class LineRate {
 public:
  // Tied to a scope so that the variable is removed even when a failed ASSERT leaves the test
  // early, and later opens of COM1 do not inherit it.
  explicit LineRate(const char* value) { setenv("ZOVEVERU_COM1_RATE", value, 1); }
  ~LineRate() { unsetenv("ZOVEVERU_COM1_RATE"); }
};

TEST_F(ComOpenTest, LineRateRunsTheLineFromTheOpenAndAtEverySetBitRate) {
  // The text's rate is still checked and still asked for; the device gets the line's rate.
  LineRate rate("115200");
  ASSERT_EQ(Open("COM1 2400"), 0);
  Log log = device.IoctlLog();
  ASSERT_GE(log.size(), 2u);
  // 115200 is 0x0001C200, hence 00 c2 01 00. It would not fit the 16-bit rate that callers pass,
  // but the request to the device has four bytes.
  EXPECT_EQ(log[0], "1/41 p=00 c2 01 00") << "at the open";
  EXPECT_EQ(log[1], "1/41 p=00 c2 01 00") << "for the text's 2400";
  EXPECT_EQ(device.bitRate, 115200u);
  uint16_t asked = 9600;
  EXPECT_EQ(DosDevIOCtl(nullptr, &asked, IOCTL_SET_BIT_RATE, IOCTL_CAT_SERIAL,
                        context.deviceHandle), 0);
  EXPECT_EQ(device.IoctlLog().back(), "1/41 p=00 c2 01 00");
  // A rate the request does not carry is refused as ever, before the device hears of it.
  asked = 38400;
  EXPECT_EQ(DosDevIOCtl(nullptr, &asked, IOCTL_SET_BIT_RATE, IOCTL_CAT_SERIAL,
                        context.deviceHandle), EINVAL);
  EXPECT_EQ(device.IoctlLog().back(), "1/41 p=00 c2 01 00");
  // Refused with 1 by the check of the text, although the line itself runs faster than that: the
  // variable does not widen what the text may ask for.
  EXPECT_EQ(Open("COM1 38400"), 1) << "the text's rates are the nine";
}

TEST_F(ComOpenTest, LineRateThatIsEmptyIsNotSet) {
  LineRate rate("");
  ASSERT_EQ(Open("COM1 2400"), 0);
  // 2400 is 0x0960. Being the first entry, it also shows that no separate rate request was made at
  // the open.
  EXPECT_EQ(device.IoctlLog().front(), "1/41 p=60 09 00 00");
  EXPECT_EQ(device.bitRate, 2400u);
}

TEST_F(ComOpenTest, BadLineRatesFailTheOpenNamingTheVariable) {
  struct Case {
    const char* value;
    const char* message;
  };
  // Only plain digits count, so a sign, a leading blank or a trailing letter is refused.
  // 4294967296 is 2 to the 32nd, one more than 32 bits can hold. The 30-digit value is cut to 24
  // digits and three dots.
  const Case cases[] = {
      {"0", "ZOVEVERU_COM1_RATE=0: not a bit rate"},
      {"-1", "ZOVEVERU_COM1_RATE=-1: not a bit rate"},
      {"115200x", "ZOVEVERU_COM1_RATE=115200x: not a bit rate"},
      {" 115200", "ZOVEVERU_COM1_RATE= 115200: not a bit rate"},
      {"99999999999", "ZOVEVERU_COM1_RATE=99999999999: not a bit rate"},
      {"4294967296", "ZOVEVERU_COM1_RATE=4294967296: not a bit rate"},
      // Shown on one line, and cut so that the reason still shows.
      {"1\n2", "ZOVEVERU_COM1_RATE=1?2: not a bit rate"},
      {"123456789012345678901234567890",
       "ZOVEVERU_COM1_RATE=123456789012345678901234...: not a bit rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    LineRate rate(c.value);
    EXPECT_EQ(Open("COM1"), PLAT_ERROR_LINE_RATE);
    EXPECT_STREQ(message, c.message);
  }
  EXPECT_TRUE(device.requests.empty()) << "nothing opens";
}

// Unlike a malformed value, this one can only be refused by the device, so the port has to be
// opened first and closed again. 250000 is 0x0003D090, sent as 90 d0 03 00.
TEST_F(ComOpenTest, LineRateTheDeviceRefusesClosesItAgain) {
  LineRate rate("250000");
  device.refusedRate = 250000;
  EXPECT_EQ(Open("COM1"), PLAT_ERROR_RATE_REFUSED);
  EXPECT_STREQ(message, "ZOVEVERU_COM1_RATE=250000: a rate the device does not take");
  EXPECT_FALSE(device.isOpen);
  EXPECT_EQ(device.IoctlLog(), (Log{"1/41 p=90 d0 03 00"})) << "no settings after it";
}

TEST_F(ComOpenTest, ReadsReturnAtOnceAndDropNuls) {
  ASSERT_EQ(Open("COM1"), 0);
  uint8_t byte = 0;
  // A stale count, so that the 0 checked below must have been written by ComRead.
  uint16_t count = 7;
  EXPECT_EQ(ComRead(&context, &byte, 1, &count), 0);
  EXPECT_EQ(count, 0);
  // The explicit length keeps the NULs in the input. One read skips the leading NUL and still
  // delivers 'A'; the trailing NUL then counts as no input.
  device.Feed(std::string_view("\0A\0", 3));
  EXPECT_EQ(ComRead(&context, &byte, 1, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(byte, 'A');
  EXPECT_EQ(ComRead(&context, &byte, 1, &count), 0);
  EXPECT_EQ(count, 0);

  // Picks the very next device read to fail. Although "B" is waiting, the count must come back as
  // 0, so a caller that looks only at the count takes no stale byte.
  device.failReadAt = device.reads + 1;
  device.Feed("B");
  count = 7;
  EXPECT_NE(ComRead(&context, &byte, 1, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(ComOpenTest, WriteReportsOnlyFailure) {
  ASSERT_EQ(Open("COM1"), 0);
  char text[81];
  std::memset(text, 'x', sizeof text);
  const uint8_t data[] = {'h', 'i'};
  EXPECT_EQ(ComWrite(&context, data, 2, text, sizeof text), 0);
  EXPECT_EQ(text[0], 'x');
  // Makes the next write fail. Its device code 5 is returned, and the bytes recorded stay those of
  // the first write alone.
  device.failWriteAt = device.writes + 1;
  EXPECT_EQ(ComWrite(&context, data, 2, text, sizeof text), 5);
  EXPECT_STREQ(text, "failed to write characters to serial port");
  EXPECT_EQ(device.written, (std::vector<uint8_t>{'h', 'i'}));
}

TEST(ComQueryContextSize, IsFour) {
  uint16_t size = 0;
  EXPECT_EQ(ComQueryContextSize(&size), 0);
  EXPECT_EQ(size, 4);
}

}  // namespace

TEST(ComApplySettingsTest, RefusedRequests) {
  // The requests the working mode rests on fail the open, and the device is closed again with
  // nothing sent after the refusal; the flushes and the modem signals may fail quietly.
  struct Case {
    // Four characters, compared with the start of the last log entry so that the packet bytes do
    // not matter.
    const char* request;  // as the log shows it
    uint16_t category;
    uint16_t function;
    bool fails;
  };
  const Case cases[] = {
      {"1/41", IOCTL_CAT_SERIAL, IOCTL_SET_BIT_RATE, true},
      {"1/62", IOCTL_CAT_SERIAL, IOCTL_GET_LINE_CONTROL, true},
      {"1/42", IOCTL_CAT_SERIAL, IOCTL_SET_LINE_CONTROL, true},
      {"1/73", IOCTL_CAT_SERIAL, IOCTL_GET_DCB, true},
      {"1/53", IOCTL_CAT_SERIAL, IOCTL_SET_DCB, true},
      {"b/01", IOCTL_CAT_GENERAL, IOCTL_FLUSH_INPUT, false},
      {"b/02", IOCTL_CAT_GENERAL, IOCTL_FLUSH_OUTPUT, false},
      {"1/46", IOCTL_CAT_SERIAL, IOCTL_SET_MODEM_CONTROL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    SimComDevice device{1};
    device.refuseCategory = c.category;
    device.refuseFunction = c.function;
    device.failCode = 22;
    PortContext context{};
    char message[81] = {};
    // The rate in the text is needed: without it no 1/41 would be sent and the first case would
    // refuse nothing.
    uint16_t rc = ComOpen(message, sizeof message, "COM1 9600", &context);
    Log log = device.IoctlLog();
    ASSERT_FALSE(log.empty());
    if (c.fails) {
      EXPECT_EQ(rc, 22);
      EXPECT_STREQ(message, "failed to set port characteristics");
      EXPECT_FALSE(device.isOpen);
      // The close must be the last request of all kinds, while the check below looks at control
      // requests only.
      EXPECT_EQ(device.requests.back().kind, SimComDevice::Request::kClose);
      EXPECT_EQ(log.back().substr(0, 4), c.request) << "nothing sent after the refusal";
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(device.isOpen);
      // All eight requests are logged, the refused one included, so the open carried on past the
      // refusal to the end of its sequence.
      EXPECT_EQ(log.size(), 8u);
      DosClose(context.deviceHandle);
    }
  }
}
