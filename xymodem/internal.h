// xymodem/internal.h: what the sending and receiving sides share.
#pragma once

#include "xymodem/xymodem.h"

// How many long waits a sender gives each EOT for its reply before it sends it again, and how
// many a receiver that has answered an EOT with NAK waits for it again: longer, so that an EOT
// resent after a NAK was lost on the line still finds the receiver waiting.
inline constexpr int XY_EOT_REPLY_WAITS = 8;
inline constexpr int XY_EOT_CONFIRM_WAITS = XY_EOT_REPLY_WAITS + 2;

// The 1024-byte and 128-byte block counts of a file of `size` bytes sent in blocks of
// `blockSize`.
inline void XyBlockCounts(int64_t size, uint16_t blockSize, int64_t& count1k, int64_t& count128) {
  count1k = blockSize == XY_BLOCK_LONG ? size / XY_BLOCK_LONG : 0;
  count128 = (size - count1k * XY_BLOCK_LONG + XY_BLOCK_SHORT - 1) / XY_BLOCK_SHORT;
}

// The checksum trailer: the data bytes added up, modulo 256.
inline uint8_t XyChecksum(const uint8_t* data, uint16_t length) {
  uint8_t sum = 0;
  for (uint16_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

// The port's writers. 1 when the bytes went out; 0 when the write failed, after which every
// further write fails at once, and the transfer ends its work without another status line.
int16_t XyLinkWrite(const uint8_t* data, uint16_t length);
int16_t XyLinkPutByte(uint8_t byte);
// Whether a write of the transfer under way failed.
bool XyLinkFailed();
// How the port's writes of the transfer went, as the commands return it.
uint16_t XyEndTransfer(char* errorText, uint16_t errorTextSize);

// The line control of the transfer's port as the transfer found it. XyForceLine8N1 sets 8 data
// bits, no parity and one stop bit where the line is not so already; XyRestoreLine sets back
// what it changed.
struct XySavedLine {
  LineControl line;
  bool changed;
};
XySavedLine XyForceLine8N1();
void XyRestoreLine(const XySavedLine& saved);
