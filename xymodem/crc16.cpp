// xymodem/crc16.cpp: CRC-16/XMODEM (polynomial 0x1021, initial 0, most significant bit first,
// no reflection, no final XOR). The byte reader is inline in the header.
#include <array>

#include "xymodem/xymodem.h"

namespace {

// kSlices[k][b]: the register after the byte b and then k zero bytes, from 0; kSlices[0] is the
// byte-at-a-time table. The CRC has no final XOR, so it is linear: eight bytes at once are eight
// independent look-ups, the register folded into the first two.
using SliceTables = std::array<std::array<uint16_t, 256>, 8>;
constexpr SliceTables kSlices = [] {
  SliceTables t{};
  for (unsigned b = 0; b < 256; ++b) {
    auto c = static_cast<uint16_t>(b << 8);
    for (int bit = 0; bit < 8; ++bit)
      c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[0][b] = c;
  }
  for (size_t k = 1; k < t.size(); ++k)
    for (unsigned b = 0; b < 256; ++b)
      t[k][b] = static_cast<uint16_t>((t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 8]);
  return t;
}();

}  // namespace

uint16_t Crc16Table[256];

uint16_t Crc16Block(uint16_t crc, const uint8_t* data, size_t length) {
  const SliceTables& t = kSlices;
  for (; length >= 8; data += 8, length -= 8)
    crc = static_cast<uint16_t>(t[7][(crc >> 8) ^ data[0]] ^ t[6][(crc & 0xFF) ^ data[1]] ^
                                t[5][data[2]] ^ t[4][data[3]] ^ t[3][data[4]] ^
                                t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]]);
  for (; length > 0; ++data, --length)
    crc = static_cast<uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *data]);
  return crc;
}

void Crc16BuildTable() {
  for (unsigned i = 0; i < 256; ++i) Crc16Table[i] = kSlices[0][i];
}
