// comport/parse.cpp: the port characteristics parser.
#include <cstring>

#include "comport/comport.h"
#include "platform/ascii.h"

namespace {

// Parses the characteristics text in one pass, word by word, without copying it. Each word is
// either the value that the previous keyword asked for, a keyword from the table, or a line rate,
// tried in that order. Flags gather which settings were given, and the first word that fits
// nowhere ends the parse with 1.
constexpr uint16_t kMaxWord = 14;

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool SameWord(const char* word, uint16_t length, const char* keyword) {
  return PlatEqualIgnoringCase({word, length}, keyword);
}

// The value of an all-digit word, or -1 if it holds anything else. At most 14 digits, so the
// value fits easily.
long long DigitValue(const char* word, uint16_t length) {
  long long value = 0;
  for (uint16_t i = 0; i < length; ++i) {
    if (word[i] < '0' || word[i] > '9') return -1;
    value = value * 10 + (word[i] - '0');
  }
  return value;
}

// Which value the next word must supply; None lets it be a keyword or a rate.
enum class Pending { None, XonChar, XoffChar, DataBits, StopBits };

struct Keyword {
  const char* word;
  // Flag bits to add and then to remove. "-tandem" after "tandem" takes 0x82 to 0x02: flow control
  // is still given, but now off.
  uint16_t set;
  uint16_t clear;
  Pending next;
  int parity;  // -1: no parity word
};

constexpr Keyword kKeywords[] = {
    {"tandem", PS_FLOW | PS_TANDEM, 0, Pending::None, -1},
    {"-tandem", PS_FLOW, PS_TANDEM, Pending::None, -1},
    {"xonchar", PS_XON, 0, Pending::XonChar, -1},
    {"xoffchar", PS_XOFF, 0, Pending::XoffChar, -1},
    {"nopar", PS_PARITY, 0, Pending::None, PARITY_NONE},
    {"markpar", PS_PARITY, 0, Pending::None, PARITY_MARK},
    {"evenpar", PS_PARITY, 0, Pending::None, PARITY_EVEN},
    {"oddpar", PS_PARITY, 0, Pending::None, PARITY_ODD},
    {"spacepar", PS_PARITY, 0, Pending::None, PARITY_SPACE},
    {"databits", PS_DATABITS, 0, Pending::DataBits, -1},
    {"stopbits", PS_STOPBITS, 0, Pending::StopBits, -1},
};

}  // namespace

const char* ComNextToken(const char* text, uint16_t* length) {
  while (IsSeparator(*text)) ++text;
  // The word found is not terminated, so callers must keep to `length`.
  if (*text == '\0') return nullptr;
  const char* end = text;
  while (*end != '\0' && !IsSeparator(*end)) ++end;
  *length = static_cast<uint16_t>(end - text);
  return text;
}

uint16_t ComIsValidBaud(uint16_t rate) {
  for (uint16_t r : kBitRates)
    if (r == rate) return 1;
  return 0;
}

uint16_t ComParseSettings(const char* text, PortSettings* settings) {
  *settings = PortSettings{};
  Pending pending = Pending::None;
  uint16_t length = 0;
  for (const char* word; (word = ComNextToken(text, &length)) != nullptr; text = word + length) {
    if (length > kMaxWord) return 1;

    // Tested before the keywords and rates, so any single non-separator character serves, digits
    // included: "xonchar 5" stores the character '5'.
    if (pending == Pending::XonChar || pending == Pending::XoffChar) {
      if (length != 1) return 1;
      (pending == Pending::XonChar ? settings->xonChar : settings->xoffChar) =
          static_cast<uint8_t>(word[0]);
      pending = Pending::None;
      continue;
    }
    if (pending == Pending::DataBits || pending == Pending::StopBits) {
      long long value = DigitValue(word, length);
      bool data = pending == Pending::DataBits;
      // A word that is not all digits gives -1, which falls below both ranges and is refused here
      // too.
      if (data ? (value < 7 || value > 8) : (value < 1 || value > 2)) return 1;
      (data ? settings->dataBits : settings->stopBits) = static_cast<uint16_t>(value);
      pending = Pending::None;
      continue;
    }

    const Keyword* match = nullptr;
    for (const Keyword& k : kKeywords) {
      if (SameWord(word, length, k.word)) {
        match = &k;
        break;
      }
    }
    if (match != nullptr) {
      settings->flags = static_cast<uint16_t>((settings->flags | match->set) & ~match->clear);
      if (match->parity >= 0) settings->parity = static_cast<uint16_t>(match->parity);
      pending = match->next;
      continue;
    }
    long long rate = DigitValue(word, length);
    // The range is checked before the narrowing cast: 75136 would otherwise wrap to 9600 and pass
    // as a valid rate.
    if (rate < 0 || rate > 0xFFFF || !ComIsValidBaud(static_cast<uint16_t>(rate))) return 1;
    settings->flags |= PS_BAUD;
    settings->baud = static_cast<uint16_t>(rate);
  }
  // A keyword still waiting for its value, as in "9600 databits", is a syntax error. Empty text is
  // valid and sets no flags.
  return pending == Pending::None ? 0 : 1;
}
