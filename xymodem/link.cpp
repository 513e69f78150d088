// xymodem/link.cpp: the byte reader and CRC-16/XMODEM (polynomial 0x1021, initial 0, most
// significant bit first, no reflection, no final XOR).
#include "xymodem/xymodem.h"

uint16_t Crc16Table[256];

void Crc16BuildTable() {
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t v = static_cast<uint16_t>(i << 8);
    uint16_t c = 0;
    for (int bit = 0; bit < 8; ++bit) {
      c = static_cast<uint16_t>(((c ^ v) & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
      v = static_cast<uint16_t>(v << 1);
    }
    Crc16Table[i] = c;
  }
}

int16_t XyReadByte(uint16_t maxReads) {
  uint16_t reads = 0;
  do {
    uint8_t byte = 0;
    uint16_t count = 0;
    ComRead(LinkPort, &byte, 1, &count);
    if (count != 0) return byte;
  } while (++reads < maxReads);
  return -1;
}
