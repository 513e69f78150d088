// xymodem/send.cpp: the sending side: block framing with retries, the start wait, EOT, and the
// upload command.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "xymodem/internal.h"

namespace {

constexpr int kTransmissions = 10;
constexpr int kEotTransmissions = 11;
// An EOT goes out again after XY_EOT_REPLY_WAITS long waits without a reply: 24 s and more, so
// a receiver that writes its file out before it acknowledges (up to 20 s) gets no second EOT,
// which it would find where the next file's block 0 belongs. All the long waits of a file's end,
// from its first EOT: two silent EOTs, under a minute at 4800 bit/s and above.
constexpr int kEotWaits = 2 * XY_EOT_REPLY_WAITS;
constexpr uint16_t kFrameSize = 1100;

// Opens an upload's file: a regular file only, since anything else has no length to announce.
std::FILE* OpenForSending(const char* path, int64_t& size) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return nullptr;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return nullptr;
  if (std::fseek(file, 0, SEEK_END) != 0 || (size = std::ftell(file)) < 0 ||
      std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

void CloseFile(std::FILE*& file) {
  if (file != nullptr) std::fclose(file);
  file = nullptr;
}

// Block 0: the name, a NUL, the size in decimal, zeros to the end. The end-of-batch entry is
// all zeros.
void BuildBlockZero(uint8_t* block, const char* path, bool endOfBatch, int64_t size) {
  std::memset(block, 0, XY_BLOCK_SHORT);
  if (endOfBatch) return;
  size_t length = std::strlen(path);  // below XY_NAME_SIZE: checked at the open
  std::memcpy(block, path, length);
  std::snprintf(reinterpret_cast<char*>(block) + length + 1, XY_BLOCK_SHORT - length - 1, "%lld",
                static_cast<long long>(size));
}

}  // namespace

int16_t XySendPacket(int32_t block, uint16_t length, const uint8_t* data, uint8_t crcMode) {
  uint8_t frame[kFrameSize];
  if (length > XY_BLOCK_LONG) length = XY_BLOCK_LONG;
  frame[0] = length == XY_BLOCK_LONG ? XY_STX : XY_SOH;
  frame[1] = static_cast<uint8_t>(block);
  frame[2] = static_cast<uint8_t>(frame[1] ^ 0xFF);
  std::memcpy(frame + 3, data, length);
  uint16_t size = static_cast<uint16_t>(3 + length);
  if (crcMode) {
    uint16_t crc = Crc16Block(0, data, length);
    frame[size++] = static_cast<uint8_t>(crc >> 8);
    frame[size++] = static_cast<uint8_t>(crc);
  } else {
    frame[size++] = XyChecksum(data, length);
  }

  for (int t = 1; t <= kTransmissions; ++t) {
    if (!XyLinkWrite(frame, size)) return 0;
    int16_t reply = XyReadByte(XY_LONG_WAIT);
    if (t >= 2) PutStatus("XY send: Attempt %d\n", t);
    if (reply == XY_ACK) return 1;
    if (reply == XY_CAN) {
      PutStatus("XY send: Transfer canceled by remote");
      return 0;
    }
    if (reply != XY_NAK) {
      PutStatus("XYERROR: Unexpected character");
      return 0;
    }
  }
  PutStatus("XYERROR: Packet timeout");
  return 0;
}

int16_t XyWaitStart(uint8_t& crcMode) {
  for (uint32_t poll = 0; poll < XY_START_POLLS; ++poll) {
    int16_t byte = XyReadByte(XY_SINGLE_POLL);
    if (byte == XY_CRC_REQUEST || byte == XY_NAK) {
      crcMode = byte == XY_CRC_REQUEST ? 1 : 0;
      return 1;
    }
  }
  PutStatus("XYERROR: Startup not acknowledged");
  return 0;
}

int16_t XySendEot() {
  int waits = 0;
  for (int t = 0; t < kEotTransmissions && waits < kEotWaits; ++t) {
    if (!XyLinkPutByte(XY_EOT)) return 0;
    // A NAK says the receiver wants the EOT confirmed, or did not get it: it goes out again at
    // once. Any other byte, and silence, use up one of the waits.
    for (int wait = 0; wait < XY_EOT_REPLY_WAITS && waits < kEotWaits; ++wait) {
      ++waits;
      int16_t reply = XyReadByte(XY_LONG_WAIT);
      if (reply == XY_ACK) return 1;
      if (reply == XY_CAN) {
        PutStatus("XY send: Transfer canceled by remote");
        return 0;
      }
      if (reply == XY_NAK) break;
    }
  }
  PutStatus("XYERROR: EOT not acknowledged");
  return 0;
}

int16_t XySendFile(const char* path, const XyProtocol& protocol) {
  const bool batch = protocol.batch;
  bool endOfBatch = batch && path[0] == '\0';
  std::FILE* file = nullptr;
  int64_t size = 0;
  if (!endOfBatch) {
    if (std::strlen(path) < XY_NAME_SIZE) file = OpenForSending(path, size);
    if (file == nullptr) {
      PutStatus("XYERROR: Unable to open %s", path);
      return 0;
    }
  }

  PutStatus("XY send: Waiting for remote");
  int64_t count1k = 0;
  int64_t count128 = 0;
  if (endOfBatch) {
    PutStatus("XY send: Empty File");
  } else {
    XyBlockCounts(size, protocol.blockSize, count1k, count128);
    PutStatus("XY send: %lld 1024 and %lld 128 byte packets", static_cast<long long>(count1k),
              static_cast<long long>(count128));
    PutStatus("XY send: %lld total packets", static_cast<long long>(count1k + count128));
  }

  uint8_t crcMode = 1;
  if (!XyWaitStart(crcMode)) {
    CloseFile(file);
    return 0;
  }

  uint8_t block[XY_BLOCK_LONG];
  for (int64_t i = batch ? 0 : 1; i <= count1k + count128; ++i) {
    PutStatus("XY send: Packet %lld", static_cast<long long>(i));
    uint16_t length = XY_BLOCK_SHORT;
    if (i == 0) {
      BuildBlockZero(block, path, endOfBatch, size);
    } else {
      if (i <= count1k) length = XY_BLOCK_LONG;
      size_t got = std::fread(block, 1, length, file);
      if (got == 0) {
        PutStatus("XYERROR: Error on disk read");
        CloseFile(file);
        return 0;
      }
      std::memset(block + got, XY_SUB, length - got);
    }
    if (!XySendPacket(static_cast<int32_t>(i), length, block, crcMode)) {
      CloseFile(file);
      return 0;
    }
    // The receiver asks for the data blocks anew, and may choose another trailer for them.
    if (i == 0 && !endOfBatch && !XyWaitStart(crcMode)) {
      CloseFile(file);
      return 0;
    }
  }

  if (endOfBatch) {
    PutStatus("XY send: Batch transfer complete");
    return 1;
  }
  CloseFile(file);
  if (!XySendEot()) return 0;
  PutStatus("XY send: Transfer complete");
  return 1;
}

uint16_t XySendCommand(char* name, char letter, PortContext* context, char* errorText,
                       uint16_t errorTextSize) {
  XyBeginTransfer(context);
  XySavedLine line = XyForceLine8N1();
  if (const XyProtocol* protocol = XyFindProtocol(letter, XyWay::Send)) {
    ComFlushInput(XyPort);
    int16_t sent = XySendFile(name, *protocol);
    if (sent && protocol->batch) XySendFile("", *protocol);
    if (!XyLinkFailed()) {
      if (!sent) PutStatus("XY send: Transfer failed");
      PutStatus("XY send: END");
    }
  } else {
    PutStatus("XYERROR: Invalid command line");
  }
  XyRestoreLine(line);
  return XyEndTransfer(errorText, errorTextSize);
}
