// tests/common/xyblocks.h: XMODEM/YMODEM blocks as a sender frames them, and test data, for every kind
// of test: unit tests on the simulated device, fuzz targets and end-to-end tests.
//
// The CRC is computed here bit by bit, independently of the program's table, so a fault in the
// program's CRC cannot hide behind the same fault in the test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zvtest {

inline constexpr char kSoh = 0x01;
inline constexpr char kStx = 0x02;
inline constexpr char kEot = 0x04;
inline constexpr char kAck = 0x06;
inline constexpr char kNak = 0x15;
inline constexpr char kCan = 0x18;
inline constexpr char kSub = 0x1A;

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
inline uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (char c : data) {
    crc = static_cast<uint16_t>(crc ^ (static_cast<uint8_t>(c) << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// One block as a sender puts it on the line: STX for 1024 data bytes, SOH otherwise, the number,
// its complement, the data, and the CRC (high byte first) or the arithmetic checksum.
inline std::string Frame(int number, std::string_view data, bool crc = true) {
  std::string frame;
  frame += data.size() == 1024 ? kStx : kSoh;
  frame += static_cast<char>(number & 0xFF);
  frame += static_cast<char>(~number & 0xFF);
  frame += data;
  if (crc) {
    uint16_t check = Crc16(data);
    frame += static_cast<char>(check >> 8);
    frame += static_cast<char>(check & 0xFF);
  } else {
    uint8_t sum = 0;
    for (char c : data) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    frame += static_cast<char>(sum);
  }
  return frame;
}

// Bytes that differ from block to block and from position to position.
inline std::string Pattern(size_t length, unsigned seed = 1) {
  std::string text(length, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : text) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return text;
}

}  // namespace zvtest
