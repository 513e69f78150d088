// CRC-16/XMODEM and the byte reader's read budgets.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/transfer_support.h"

namespace {

uint16_t CrcOf(const std::string& text) {
  uint16_t crc = 0;
  // The cast keeps characters from 0x80 up from being sign-extended.
  for (char c : text) crc = Crc16Update(crc, static_cast<uint8_t>(c));
  return crc;
}

// Entry 1 is the polynomial itself, and 0x31C3 is the published check value of CRC-16/XMODEM for
// "123456789".
TEST(Crc16, TableAndCheckValues) {
  Crc16BuildTable();
  EXPECT_EQ(Crc16Table[0], 0x0000);
  EXPECT_EQ(Crc16Table[1], 0x1021);
  EXPECT_EQ(Crc16Table[255], 0x1EF0);
  EXPECT_EQ(CrcOf("123456789"), 0x31C3);
  EXPECT_EQ(CrcOf("abc"), 0x9DD6);
}

// The eight-byte steps must give what the byte-by-byte chain gives, from any register, for
// every length: the whole blocks, the short tail, and everything between.
TEST(Crc16, BlockMatchesTheByteChain) {
  Crc16BuildTable();
  EXPECT_EQ(Crc16Block(0, reinterpret_cast<const uint8_t*>("123456789"), 9), 0x31C3);
  uint8_t data[1100];
  // A fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  uint32_t seed = 12345;
  for (uint8_t& b : data) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  for (uint16_t start : {uint16_t{0x0000}, uint16_t{0xFFFF}, uint16_t{0x1D0F}, uint16_t{0x8000}}) {
    uint16_t chain = start;
    for (size_t length = 0; length <= sizeof data; ++length) {
      ASSERT_EQ(Crc16Block(start, data, length), chain) << "length " << length;
      // At the comparison, chain covers exactly the first length bytes. The guard stops the last
      // round from reading past the array.
      if (length < sizeof data) chain = Crc16Update(chain, data[length]);
    }
  }
}

class ReadByteTest : public TransferFixture {};

// The budget is a number of reads, not a time, because a read on a silent port returns at once.
TEST_F(ReadByteTest, BudgetsCountReadsOnSilence) {
  uint64_t before = device.reads;
  EXPECT_EQ(XyReadByte(XY_LONG_WAIT), -1);
  EXPECT_EQ(device.reads - before, 16961u);
  before = device.reads;
  EXPECT_EQ(XyReadByte(XY_SINGLE_POLL), -1);
  EXPECT_EQ(device.reads - before, 1u);
}

TEST_F(ReadByteTest, StopsAtTheFirstByteWhateverItsValue) {
  // Otherwise the zero byte would be dropped before it reached the reader. 0 and 255 must both
  // stay distinct from the -1 that means no byte.
  StripNuls(false);
  device.Feed(std::string("\0\xff", 2));
  uint64_t before = device.reads;
  EXPECT_EQ(XyReadByte(XY_LONG_WAIT), 0);
  EXPECT_EQ(device.reads - before, 1u);
  EXPECT_EQ(XyReadByte(XY_LONG_WAIT), 255);
  EXPECT_EQ(device.reads - before, 2u);
}

TEST_F(ReadByteTest, AByteLateForTheBudgetStaysForTheNextRead) {
  // The byte is held back until the long budget is spent. The reader must not lose it, and a
  // single poll then finds it.
  device.Feed("x", XY_LONG_WAIT);
  EXPECT_EQ(XyReadByte(XY_LONG_WAIT), -1);
  uint64_t before = device.reads;
  EXPECT_EQ(XyReadByte(XY_SINGLE_POLL), 'x');
  EXPECT_EQ(device.reads - before, 1u);
}

// A failed read counts like a silent one. The reader neither gives up early nor returns the 'x'
// that is waiting.
TEST_F(ReadByteTest, FailingReadsUseTheWholeBudget) {
  device.Feed("x");
  device.failReadAt = device.reads + 1;
  device.failFromThenOn = true;
  uint64_t before = device.reads;
  EXPECT_EQ(XyReadByte(XY_LONG_WAIT), -1);
  EXPECT_EQ(device.reads - before, 16961u);
}

}  // namespace
