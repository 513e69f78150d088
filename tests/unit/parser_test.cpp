// The characteristics parser and the tokenizer, as one table of texts and outcomes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "comport/comport.h"

namespace {

// One text and what the parser must make of it. The fields after result default to 0, so a row
// names just the settings its text gives, and the check also proves that the others were cleared.
struct ParseCase {
  const char* name;
  const char* text;
  uint16_t result;
  uint16_t flags = 0;
  uint16_t baud = 0;
  uint16_t parity = 0;
  uint16_t dataBits = 0;
  uint16_t stopBits = 0;
  uint8_t xonChar = 0;
  uint8_t xoffChar = 0;
};

constexpr uint16_t kOk = 0;
constexpr uint16_t kBad = 1;

// The flags tell a setting that was given from one that was not: "-tandem" yields PS_FLOW without
// PS_TANDEM, while an empty text yields no flag at all. "worked example" differs from "defaults"
// in its flags by 0x04, the bit its xonchar adds. A word may have 14 characters; 15 are refused
// even where a keyword is waiting for its value. Repeated settings are legal and the last one
// wins.
const ParseCase kCases[] = {
    {"defaults", "2400 tandem nopar databits 8 stopbits 1", kOk, 0xF3, 2400, 0, 8, 1},
    {"worked example", "9600 evenpar databits 7 stopbits 1 tandem xonchar Q", kOk, 0xF7, 9600, 2,
     7, 1, 0x51},
    {"empty", "", kOk},
    {"separators only", " \t\r\n\v\f ", kOk},
    {"rate", "9600", kOk, PS_BAUD, 9600},
    {"highest rate", "19200", kOk, PS_BAUD, 19200},
    {"lowest rate", "110", kOk, PS_BAUD, 110},
    {"leading zero", "09600", kOk, PS_BAUD, 9600},
    {"fourteen-digit rate", "00000000009600", kOk, PS_BAUD, 9600},
    {"later rate wins", "9600 4800", kOk, PS_BAUD, 4800},
    {"38400 is no rate", "38400", kBad},
    {"zero", "0", kBad},
    {"2401", "2401", kBad},
    {"beyond 16 bits", "65536", kBad},
    {"plus sign", "+9600", kBad},
    {"minus sign", "-9600", kBad},
    {"letters O", "96OO", kBad},
    {"mixed case keyword", "DataBits 7", kOk, PS_DATABITS, 0, 0, 7},
    {"upper case keyword", "TANDEM", kOk, PS_FLOW | PS_TANDEM},
    {"databits 6", "databits 6", kBad},
    {"databits 9", "databits 9", kBad},
    {"databits 08", "databits 08", kOk, PS_DATABITS, 0, 0, 8},
    {"stopbits 0", "stopbits 0", kBad},
    {"stopbits 3", "stopbits 3", kBad},
    {"stopbits 1.5", "stopbits 1.5", kBad},
    {"stopbits 2", "stopbits 2", kOk, PS_STOPBITS, 0, 0, 0, 2},
    {"databits last", "9600 databits", kBad},
    {"xonchar last", "xonchar", kBad},
    {"xonchar Q", "xonchar Q", kOk, PS_XON, 0, 0, 0, 0, 0x51},
    {"xonchar digit is a character", "xonchar 5", kOk, PS_XON, 0, 0, 0, 0, 0x35},
    {"xonchar two characters", "xonchar 17", kBad},
    {"xonchar keyword", "xonchar nopar", kBad},
    {"xoffchar S", "xoffchar S", kOk, PS_XOFF, 0, 0, 0, 0, 0, 0x53},
    {"tandem then -tandem", "tandem -tandem", kOk, PS_FLOW},
    {"-tandem then tandem", "-tandem tandem", kOk, PS_FLOW | PS_TANDEM},
    {"later parity wins", "evenpar nopar", kOk, PS_PARITY, 0, 0},
    {"markpar", "markpar", kOk, PS_PARITY, 0, 3},
    {"spacepar", "spacepar", kOk, PS_PARITY, 0, 4},
    {"oddpar", "oddpar", kOk, PS_PARITY, 0, 1},
    {"unknown word", "fast", kBad},
    {"fifteen characters", "000000000009600", kBad},
    {"fifteen characters while pending", "xonchar 123456789012345", kBad},
    {"tabs and line ends separate", "9600\tevenpar\r\ndatabits\n7", kOk,
     PS_BAUD | PS_PARITY | PS_DATABITS, 9600, 2, 7},
    {"high byte joins a word", "9600\xB0", kBad},
    {"high byte as a character", "xonchar \xFF", kOk, PS_XON, 0, 0, 0, 0, 0xFF},
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

// Runs once per row of the table.
TEST_P(ParseTest, GivesItsSettings) {
  const ParseCase& c = GetParam();
  PortSettings s;
  std::memset(&s, 0xAB, sizeof s);  // the parse must clear what it does not set
  ASSERT_EQ(ComParseSettings(c.text, &s), c.result);
  // After a refused text the contents of the settings are not checked, so callers should not rely
  // on them.
  if (c.result != kOk) return;
  EXPECT_EQ(s.flags, c.flags);
  EXPECT_EQ(s.baud, c.baud);
  EXPECT_EQ(s.parity, c.parity);
  EXPECT_EQ(s.dataBits, c.dataBits);
  EXPECT_EQ(s.stopBits, c.stopBits);
  EXPECT_EQ(s.xonChar, c.xonChar);
  EXPECT_EQ(s.xoffChar, c.xoffChar);
}

// Test names may hold only letters, digits and underscores, so other characters become '_'. The
// results must stay unique: two rows whose names differ just in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Texts, ParseTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ParseCase>& param) {
                           std::string name;
                           // The cast matters because isalnum is undefined for negative char
                           // values.
                           for (const char* p = param.param.name; *p != '\0'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// The tokenizer returns a pointer into the text itself and does not terminate the word, so the
// length is needed to find its end. Scanning resumes at word + length: from index 6 it skips the
// tab and finds "9600" at 7.
TEST(NextToken, FindsWordsAndLeavesLengthAloneAtTheEnd) {
  const char* text = "  COM2\t9600 ";
  uint16_t length = 0;
  const char* word = ComNextToken(text, &length);
  ASSERT_EQ(word, text + 2);
  EXPECT_EQ(length, 4);
  word = ComNextToken(word + length, &length);
  ASSERT_EQ(word, text + 7);
  EXPECT_EQ(length, 4);
  // 99 shows that the call which finds no further word returns null and does not store a length.
  length = 99;
  EXPECT_EQ(ComNextToken(word + 4, &length), nullptr);
  EXPECT_EQ(length, 99);
}

TEST(ValidBaud, OnlyTheNineRates) {
  int valid = 0;
  // The counter is wider than 16 bits because a uint16_t would wrap to 0 after 0xFFFF and the loop
  // would not end. Summing the results gives 9 valid rates over the whole range, and the list
  // below then pins down which nine they are.
  for (uint32_t rate = 0; rate <= 0xFFFF; ++rate) valid += ComIsValidBaud(static_cast<uint16_t>(rate));
  EXPECT_EQ(valid, 9);
  for (uint16_t rate : std::initializer_list<uint16_t>{110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200})
    EXPECT_EQ(ComIsValidBaud(rate), 1) << rate;
}

}  // namespace
