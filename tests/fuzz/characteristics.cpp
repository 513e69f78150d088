// Fuzzes the text that names and configures the port: arbitrary text through the characteristics
// parser, the port-name word and ComOpen against simulated devices on COM1 to COM8.
//
// The input is the text up to its first NUL; the byte after the NUL, if any, sizes ComOpen's
// message buffer (1 to 81 bytes), which is allocated to exactly that size.
//
// The parser's record must keep its promises (cleared fields, flags that belong together, values
// in range) and must not care about the case of letters or which separators part the words;
// ComOpen must return 0, 1 or the device's own code, on failure leave its message cut to the
// buffer and terminated, and on success leave the device configured as the text asked.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "comport/comport.h"
#include "tests/sim/sim.h"
#include "tests/fuzz/harness.h"

namespace {

using fuzz::Check;

constexpr size_t kLargestMessage = 81;
constexpr uint8_t kUntouched = 0x5A;
constexpr int kDevices = 8;
// COM3 and COM5 refuse to open with codes of their own, COM6 is held by someone else already.
constexpr uint16_t kOpenError[kDevices + 1] = {0, 0, 0, EACCES, 0, EIO, 0, 0, 0};
constexpr int kHeldElsewhere = 6;

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char SwapCase(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// The same words with every ASCII letter in the other case and every separator replaced by
// another one.
std::string Variant(const char* text) {
  static constexpr char kSeparators[] = " \t\n\v\f\r";
  std::string variant;
  for (; *text != '\0'; ++text) {
    const char* at = std::strchr(kSeparators, *text);
    variant += IsSeparator(*text) ? kSeparators[(at - kSeparators + 1) % 6] : SwapCase(*text);
  }
  return variant;
}

bool IsRate(uint16_t rate) {
  for (int r : {110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200})
    if (r == rate) return true;
  return false;
}

void CheckSettings(const PortSettings& s) {
  Check((s.flags & 0xFF00) == 0, "flags outside PS_BAUD..PS_TANDEM");
  Check(!(s.flags & PS_TANDEM) || (s.flags & PS_FLOW), "PS_TANDEM without PS_FLOW");
  Check((s.flags & PS_BAUD) ? IsRate(s.baud) : s.baud == 0, "baud");
  Check((s.flags & PS_XON) || s.xonChar == 0, "xonChar without PS_XON");
  Check((s.flags & PS_XOFF) || s.xoffChar == 0, "xoffChar without PS_XOFF");
  Check((s.flags & PS_PARITY) ? s.parity <= PARITY_SPACE : s.parity == 0, "parity");
  Check((s.flags & PS_DATABITS) ? (s.dataBits == 7 || s.dataBits == 8) : s.dataBits == 0,
        "dataBits");
  Check((s.flags & PS_STOPBITS) ? (s.stopBits == 1 || s.stopBits == 2) : s.stopBits == 0,
        "stopBits");
}

// The first word of `text` as the port-name rule reads it: COM1 to COM8 in any case, one trailing
// colon dropped. 0 for anything else; `end` is where the word ends either way.
int PortNumber(const char* text, const char** end) {
  while (IsSeparator(*text)) ++text;
  const char* word = text;
  while (*text != '\0' && !IsSeparator(*text)) ++text;
  *end = text;
  size_t length = static_cast<size_t>(text - word);
  if (length == 5 && word[4] == ':') length = 4;
  if (length != 4 || (word[0] | 0x20) != 'c' || (word[1] | 0x20) != 'o' ||
      (word[2] | 0x20) != 'm' || word[3] < '1' || word[3] > '8')
    return 0;
  return word[3] - '0';
}

// The device as ComOpen must leave it for the settings the text gave.
void CheckConfigured(const SimComDevice& d, const PortSettings& s) {
  Check(d.isOpen, "ComOpen succeeded but the device is not open");
  Check(d.bitRate == ((s.flags & PS_BAUD) ? s.baud : 9600), "bit rate");
  uint8_t dataBits = 8;
  if (s.flags & PS_DATABITS)
    dataBits = static_cast<uint8_t>(s.dataBits);
  else if (s.flags & PS_PARITY)
    dataBits = s.parity == PARITY_NONE ? 8 : 7;
  Check(d.lineControl[LC_DATA_BITS] == dataBits, "data bits");
  Check(d.lineControl[LC_PARITY] == ((s.flags & PS_PARITY) ? s.parity : PARITY_NONE), "parity");
  Check(d.lineControl[LC_STOP_BITS] == ((s.flags & PS_STOPBITS) && s.stopBits == 2 ? 2 : 0),
        "stop bits");
  uint8_t flow = d.dcb[DCB_FLOW_REPLACE];
  bool tandem = (s.flags & PS_FLOW) && (s.flags & PS_TANDEM);
  Check((flow & 0x03) == (tandem ? 0x03 : 0x00), "XON/XOFF as the text asks");
  Check((flow & DCB_FR_NUL_STRIP) != 0, "received NULs are dropped");
  Check((flow & DCB_FR_RTS_MASK) == 0x40 && (d.dcb[DCB_HANDSHAKE] & 0x0B) == 0x01,
        "DTR and RTS on, no hardware handshaking");
  Check((d.dcb[DCB_TIMEOUTS] & DCB_TO_READ_MASK) == DCB_TO_READ_NO_WAIT, "reads do not wait");
  Check((d.dcb[DCB_WRITE_TIMEOUT] | d.dcb[DCB_WRITE_TIMEOUT + 1] << 8) == 3000, "write time-out");
  Check(d.dcb[DCB_XON_CHAR] == ((s.flags & PS_XON) ? s.xonChar : 0x11), "XON character");
  Check(d.dcb[DCB_XOFF_CHAR] == ((s.flags & PS_XOFF) ? s.xoffChar : 0x13), "XOFF character");
  Check(d.dtr && d.rts, "DTR and RTS raised");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the text and its terminator, so a read past the end is caught.
  size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<char[]> text(new char[length + 1]);
  std::memcpy(text.get(), data, length);
  text[length] = '\0';

  // The whole text as characteristics, into a record that starts out dirty.
  PortSettings settings;
  std::memset(&settings, 0xA5, sizeof settings);
  uint16_t parsed = ComParseSettings(text.get(), &settings);
  Check(parsed == 0 || parsed == 1, "ComParseSettings result");
  if (parsed == 0) CheckSettings(settings);
  {
    const std::string variant = Variant(text.get());
    PortSettings again;
    std::memset(&again, 0x5A, sizeof again);
    Check(ComParseSettings(variant.c_str(), &again) == parsed,
          "letter case or separators changed the parse", [&] { return fuzz::Escaped(variant); });
    if (parsed == 0) {
      again.xonChar = static_cast<uint8_t>(SwapCase(static_cast<char>(again.xonChar)));
      again.xoffChar = static_cast<uint8_t>(SwapCase(static_cast<char>(again.xoffChar)));
      Check(std::memcmp(&again, &settings, sizeof settings) == 0,
            "letter case or separators changed the settings",
            [&] { return fuzz::Escaped(variant); });
    }
  }

  // The port-name word.
  const char* wordEnd = nullptr;
  int number = PortNumber(text.get(), &wordEnd);
  std::unique_ptr<char[]> name(new char[COM_NAME_SIZE]);
  const char* rest = ComTakePortName(text.get(), name.get());
  Check((rest != nullptr) == (number != 0), "ComTakePortName accepts exactly COM1..COM8",
        [&] { return fuzz::Escaped(text.get()); });
  if (rest != nullptr) {
    Check(rest == wordEnd, "ComTakePortName resumes right after the word");
    Check(std::strlen(name.get()) == 4 && name[3] == '0' + number, "the name taken");
  }

  // The text as ComOpen takes it: the port name, then the characteristics.
  SimHost host;
  SimComDevice* devices[kDevices + 1] = {};
  std::unique_ptr<SimComDevice> owned[kDevices + 1];
  for (int n = 1; n <= kDevices; ++n) {
    owned[n] = std::make_unique<SimComDevice>(n);
    devices[n] = owned[n].get();
    devices[n]->openError = kOpenError[n];
  }
  devices[kHeldElsewhere]->isOpen = true;

  PortSettings restSettings{};
  uint16_t expected = 1;
  const char* expectedMessage = COM_ERROR_NAME;
  if (number != 0) {
    if (ComParseSettings(wordEnd, &restSettings) != 0) {
      expectedMessage = COM_ERROR_SYNTAX;
    } else {
      expected = number == kHeldElsewhere ? EBUSY : kOpenError[number];
      expectedMessage = expected != 0 ? COM_ERROR_OPEN : nullptr;
    }
  }

  const size_t messageSize = length + 1 < size ? 1 + data[length + 1] % kLargestMessage
                                                : kLargestMessage;
  std::unique_ptr<char[]> message(new char[messageSize]);
  std::memset(message.get(), kUntouched, messageSize);
  PortContext context{0xFFFF};
  uint16_t rc = ComOpen(message.get(), static_cast<uint16_t>(messageSize), text.get(), &context);
  Check(rc == expected, "ComOpen result", [&] {
    return "got " + std::to_string(rc) + ", expected " + std::to_string(expected) + " for " +
           fuzz::Escaped(text.get());
  });
  if (rc == 0) {
    for (size_t i = 0; i < messageSize; ++i)
      Check(static_cast<uint8_t>(message[i]) == kUntouched, "success touched the message buffer");
    CheckConfigured(*devices[number], restSettings);
    Check(DosClose(context.deviceHandle) == 0 && !devices[number]->isOpen, "close after open");
  } else {
    const std::string want = std::string(expectedMessage).substr(0, messageSize - 1);
    Check(std::string(message.get(), messageSize) ==
              want + std::string(messageSize - want.size(), '\0'),
          "the message, cut to the buffer and zero-filled", [&] {
            return fuzz::Escaped(std::string(message.get(), messageSize)) + " in " +
                   std::to_string(messageSize) + " bytes";
          });
  }
  for (int n = 1; n <= kDevices; ++n)
    Check(devices[n]->isOpen == (n == kHeldElsewhere), "a device left open");
  return 0;
}
