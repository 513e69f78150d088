// xymodem/receive.cpp: the receiving side: the start handshake, block reception, and the download
// command.
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "xymodem/internal.h"

namespace {

constexpr int kHandshakeTries = 21;
constexpr int kCrcTries = 7;
constexpr int kAttempts = 10;

// The file being received (platform/files.h) holds the blocks in a buffer. Each block is taken
// into it before it is acknowledged, and what it holds reaches the disk at every way out,
// signals included, so a failed download leaves on disk all that was acknowledged, as far as the
// disk took it; a write that fails shows when the buffer is next written out. Everything is
// written out, and a file that replaces another has taken its name, before the EOT that ends the
// file is acknowledged, so a sender is never told that a file arrived whole when it is not there
// whole.
bool fileOpen = false;

bool OpenForReceiving(const char* name) {
  char partial[XY_PARTIAL_NAME_SIZE];
  XyPartialName(name, partial);
  fileOpen = PlatReceiveOpen(name, partial) == 0;
  return fileOpen;
}

// Closes the file if one is open; `complete`: it arrived whole. False, after its status line,
// when what it held could not be written out or the file could not take its name. A download
// that failed has said why already: its file keeps what the disk takes.
bool CloseFile(bool complete) {
  if (!fileOpen) return true;
  fileOpen = false;
  if (PlatReceiveClose(complete) == 0 || !complete) return true;
  PutStatus("XYERROR: Error on disk write");
  return false;
}

// Writes out what the buffer holds. False, after its status line, when the write failed.
bool WriteOutReceived() {
  if (!fileOpen || PlatReceiveWriteOut() == 0) return true;
  PutStatus("XYERROR: Error on disk write");
  return false;
}

bool IsControl(uint8_t c) { return c < 0x20 || c == 0x7F; }

// A refused name goes into the status line with its control bytes shown as '?', so the sender
// cannot forge lines of its own in the host's stream.
void RefuseName(char* name, const uint8_t* raw, size_t length) {
  if (length > XY_NAME_SIZE - 1) length = XY_NAME_SIZE - 1;
  for (size_t i = 0; i < length; ++i) name[i] = IsControl(raw[i]) ? '?' : static_cast<char>(raw[i]);
  name[length] = '\0';
  PutStatus("XYERROR: Unable to open %s", name);
}

enum class NameResult { Taken, EndOfBatch, Refused };

// The name of block 0, which the sender chooses: the file is created in the current directory
// only, under the last component of the name ('/' and '\' both separate). A name that is then
// empty, "." or "..", or of a partial name's form, holds a control byte, is longer than the name
// buffer holds or has no terminator inside the block is refused. `sizeText` is set to the byte
// after the terminator.
NameResult TakeBlockZeroName(const uint8_t* block, uint16_t length, char* name,
                             const uint8_t*& sizeText) {
  const auto* end = static_cast<const uint8_t*>(std::memchr(block, 0, length));
  if (end == nullptr) {
    RefuseName(name, block, length);
    return NameResult::Refused;
  }
  size_t rawLength = static_cast<size_t>(end - block);
  if (rawLength == 0) return NameResult::EndOfBatch;
  sizeText = end + 1;

  size_t start = 0;
  bool control = false;
  for (size_t i = 0; i < rawLength; ++i) {
    if (block[i] == '/' || block[i] == '\\') start = i + 1;
    control = control || IsControl(block[i]);
  }
  const char* base = reinterpret_cast<const char*>(block + start);
  size_t baseLength = rawLength - start;
  const std::string_view baseName(base, baseLength);
  if (rawLength > XY_NAME_SIZE - 1 || control || baseName.empty() || baseName == "." ||
      baseName == ".." || XyIsPartialName(baseName)) {
    RefuseName(name, block, rawLength);
    return NameResult::Refused;
  }
  std::memcpy(name, base, baseLength);
  name[baseLength] = '\0';
  return NameResult::Taken;
}

// The size after block 0's name: spaces and tabs, an optional sign, decimal digits. -1 when it
// gives no size (no digits, or a negative one); beyond the 32-bit range, the largest value.
// `after` is set just past its digits, or to nullptr when there are none.
int64_t ParseBlockZeroSize(const uint8_t* text, const uint8_t* end, const uint8_t*& after) {
  after = nullptr;
  while (text < end && (*text == ' ' || *text == '\t')) ++text;
  bool negative = false;
  if (text < end && (*text == '+' || *text == '-')) negative = *text++ == '-';
  if (text == end || *text < '0' || *text > '9') return -1;
  int64_t value = 0;
  for (; text < end && *text >= '0' && *text <= '9'; ++text)
    value = value > INT32_MAX ? value : value * 10 + (*text - '0');
  after = text;
  if (negative) return value == 0 ? 0 : -1;
  return value > INT32_MAX ? INT32_MAX : value;
}

// The modification time that may follow the size's digits (`text`, from ParseBlockZeroSize's
// `after`), after a space: the sender's clock as octal seconds since 1970. 0 when there is none
// or it does not parse (also without a size before it), which leaves the file's own time; the
// mode and what else may follow are not looked at.
int64_t ParseBlockZeroTime(const uint8_t* text, const uint8_t* end) {
  auto blank = [](uint8_t c) { return c == ' ' || c == '\t'; };
  if (text == nullptr || text == end || !blank(*text)) return 0;
  while (text < end && blank(*text)) ++text;
  const uint8_t* digits = text;
  int64_t value = 0;
  for (; text < end && *text >= '0' && *text <= '7'; ++text) {
    if (value > (INT64_MAX >> 3)) return 0;
    value = value * 8 + (*text - '0');
  }
  if (text == digits || (text < end && !blank(*text) && *text != '\0')) return 0;
  return value;
}

}  // namespace

void XyPartialName(const char* name, char (&partial)[XY_PARTIAL_NAME_SIZE]) {
  const char* slash = std::strrchr(name, '/');
  size_t folder = slash != nullptr ? static_cast<size_t>(slash - name) + 1 : 0;
  std::snprintf(partial, sizeof partial, "%.*s.%s%s", static_cast<int>(folder), name,
                name + folder, XY_PARTIAL_SUFFIX);
}

bool XyIsPartialName(std::string_view base) {
  constexpr std::string_view suffix = XY_PARTIAL_SUFFIX;
  return base.size() > suffix.size() && base.front() == '.' && base.ends_with(suffix);
}

int16_t XyReceiveStart(uint8_t& crcMode, uint8_t& firstByte) {
  for (int attempt = 0; attempt < kHandshakeTries; ++attempt) {
    if (crcMode && attempt == kCrcTries) crcMode = 0;
    if (!XyLinkPutByte(crcMode ? XY_CRC_REQUEST : XY_NAK)) return 0;
    int16_t byte = XyReadByte(XY_LONG_WAIT);
    if (byte >= 0) {
      firstByte = static_cast<uint8_t>(byte);
      return 1;
    }
  }
  PutStatus("XYERROR: Timeout waiting for remote");
  return 0;
}

namespace {

// XyReceivePacket but for its last step: a good block, and an EOT sent again, are left for the
// caller to acknowledge, so that a download takes in the block, or completes the file, first.
int16_t TakePacket(uint8_t expectedBlock, uint16_t& length, uint8_t* buffer, uint8_t crcMode,
                   uint16_t& eotSeen, int16_t preReadByte) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int16_t header = (attempt == 0 && preReadByte != -1) ? static_cast<int16_t>(preReadByte & 0xFF)
                                                         : XyReadByte(XY_LONG_WAIT);
    if (header == XY_EOT) {
      // One EOT may be a noise byte, or the number of a block whose start byte was lost: it
      // ends the file only when the sender, asked with a NAK, sends it again. Anything else in
      // reply starts the next block.
      if (!XyLinkPutByte(XY_NAK)) return 0;
      header = -1;
      for (int wait = 0; wait < XY_EOT_CONFIRM_WAITS && header < 0; ++wait)
        header = XyReadByte(XY_LONG_WAIT);
      if (header == XY_EOT) {
        eotSeen = 1;
        return 1;
      }
    }
    switch (header) {
      case -1:
        PutStatus("XYERROR: Timeout waiting for remote");
        return 0;
      case XY_CAN:
        PutStatus("XY receive: Transfer canceled by remote");
        return 0;
      case XY_SOH: length = XY_BLOCK_SHORT; break;
      case XY_STX: length = XY_BLOCK_LONG; break;
      default:
        PutStatus("XYERROR: Unexpected character");
        return 0;
    }

    int16_t number = XyReadByte(XY_LONG_WAIT);
    bool complete = number >= 0 && XyReadByte(XY_LONG_WAIT) >= 0;  // the complement: not compared
    for (uint16_t i = 0; complete && i < length; ++i) {
      int16_t byte = XyReadByte(XY_LONG_WAIT);
      if (byte < 0) {
        complete = false;
        break;
      }
      buffer[i] = static_cast<uint8_t>(byte);
    }
    int16_t high = complete ? XyReadByte(XY_LONG_WAIT) : -1;
    int16_t low = (complete && crcMode) ? XyReadByte(XY_LONG_WAIT) : 0;
    if (high < 0 || low < 0) {
      PutStatus("XYERROR: Packet timeout");
      return 0;
    }
    bool checked = crcMode ? ((high << 8) | low) == Crc16Block(0, buffer, length)
                           : high == XyChecksum(buffer, length);
    if (checked && number == expectedBlock) return 1;
    PutStatus("XY receive: Bad packet");
    if (!XyLinkPutByte(XY_NAK)) return 0;
  }
  PutStatus("XYERROR: Packet timeout");
  return 0;
}

}  // namespace

int16_t XyReceivePacket(uint8_t expectedBlock, uint16_t& length, uint8_t* buffer,
                        uint8_t crcMode, uint16_t& eotSeen, int16_t preReadByte) {
  uint16_t eotBefore = eotSeen;
  if (!TakePacket(expectedBlock, length, buffer, crcMode, eotSeen, preReadByte)) return 0;
  if (eotSeen != eotBefore && !WriteOutReceived()) return 0;
  return XyLinkPutByte(XY_ACK);
}

int16_t XyReceiveFile(char* name, uint8_t& crcMode, const XyProtocol& protocol) {
  const bool batch = protocol.batch;
  PutStatus("XY receive: Waiting for remote");
  uint8_t firstByte = 0;
  if (!XyReceiveStart(crcMode, firstByte)) return 0;
  int16_t preRead = firstByte;

  if (!batch && !OpenForReceiving(name)) {
    PutStatus("XYERROR: Unable to open %s", name);
    return 0;
  }
  // Block 0 is known by this flag, never by the counter's value, which wraps on the wire.
  bool awaitingBlockZero = batch;
  int64_t block = batch ? 0 : 1;
  int64_t remaining = -1;  // YMODEM's size still to write; -1: no size given, write blocks whole
  int64_t modified = 0;    // YMODEM's modification time; 0: none given, keep the file's own
  uint8_t buffer[XY_BLOCK_LONG];
  uint16_t length = 0;
  uint16_t eotSeen = 0;
  // Every way out after a failure: the file keeps what arrived, where it was written.
  auto fail = [] {
    CloseFile(false);
    return int16_t{0};
  };
  for (;; ++block) {
    PutStatus("XY receive: Packet %lld", static_cast<long long>(block));
    if (!TakePacket(static_cast<uint8_t>(block), length, buffer, crcMode, eotSeen, preRead))
      return fail();
    preRead = -1;
    if (eotSeen) {
      // Only a file that arrived whole takes the sender's time, and its name, before the sender
      // and the host are told, so that both find the file as it will stay.
      if (fileOpen && modified > 0) PlatReceiveSetTime(modified);
      if (!CloseFile(true) || !XyLinkPutByte(XY_ACK)) return 0;
      PutStatus("XY receive: Transfer complete");
      return 1;
    }

    if (awaitingBlockZero) {
      awaitingBlockZero = false;
      if (!XyLinkPutByte(XY_ACK)) return 0;
      const uint8_t* sizeText = nullptr;
      switch (TakeBlockZeroName(buffer, length, name, sizeText)) {
        case NameResult::EndOfBatch:
          PutStatus("XY receive: Batch transfer complete");
          return 1;
        case NameResult::Refused:
          return 0;
        case NameResult::Taken:
          break;
      }
      if (!OpenForReceiving(name)) {
        PutStatus("XYERROR: Unable to open %s", name);
        return 0;
      }
      const uint8_t* afterSize = nullptr;
      remaining = ParseBlockZeroSize(sizeText, buffer + length, afterSize);
      modified = ParseBlockZeroTime(afterSize, buffer + length);
      int64_t count1k = 0;
      int64_t count128 = 0;
      XyBlockCounts(remaining > 0 ? remaining : 0, XY_BLOCK_LONG, count1k, count128);
      PutStatus("XY receive: File %s", name);
      PutStatus("XY receive: %lld total packets", static_cast<long long>(count1k + count128));
      uint8_t handshakeByte = 0;
      if (!XyReceiveStart(crcMode, handshakeByte)) return fail();
      preRead = handshakeByte;
      continue;
    }

    size_t count = length;
    if (remaining >= 0) {
      count = static_cast<size_t>(remaining < length ? remaining : length);
      remaining -= static_cast<int64_t>(count);
    }
    if (count > 0 && PlatReceiveWrite(buffer, count) != 0) {
      PutStatus("XYERROR: Error on disk write");
      return fail();
    }
    // A block whose acknowledgement never went out is no part of the file.
    if (!XyLinkPutByte(XY_ACK)) {
      PlatReceiveTakeBack(count);
      return fail();
    }
  }
}

uint16_t XyReceiveCommand(char* name, char letter, PortContext* context, char* errorText,
                          uint16_t errorTextSize) {
  XyBeginTransfer(context);
  XySavedLine line = XyForceLine8N1();
  // XON/XOFF bytes and NULs in the data must arrive as they were sent.
  DeviceControlBlock saved{};
  DeviceControlBlock working{};
  ComGetDeviceControlBlock(XyPort, &saved);
  ComGetDeviceControlBlock(XyPort, &working);
  working.flowReplace &=
      static_cast<uint8_t>(~(DCB_FR_AUTO_TRANSMIT | DCB_FR_AUTO_RECEIVE | DCB_FR_NUL_STRIP));
  ComSetDeviceControlBlock(XyPort, &working);

  if (const XyProtocol* protocol = XyFindProtocol(letter, XyWay::Receive)) {
    ComFlushInput(XyPort);
    uint8_t crcMode = 1;
    XyReceiveFile(name, crcMode, *protocol);
    if (!XyLinkFailed()) PutStatus("XY receive: END");
  } else {
    PutStatus("XYERROR: Invalid command line");
  }
  XyRestoreLine(line);
  ComSetDeviceControlBlock(XyPort, &saved);
  return XyEndTransfer(errorText, errorTextSize);
}
