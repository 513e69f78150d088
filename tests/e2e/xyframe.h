// tests/e2e/xyframe.h: XMODEM/YMODEM bytes for end-to-end tests that play the far side
// themselves: YMODEM block 0, a reader that takes the agent's blocks off a test end, and the
// agent's status lines taken apart. Blocks and their CRC come from tests/common/xyblocks.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/testkit.h"
#include "tests/common/xyblocks.h"

namespace zvtest {

// YMODEM block 0 from its data bytes, NUL-filled to 128; longer content is cut to 128.
inline std::string BlockZero(std::string_view content) {
  std::string data(content.substr(0, 128));
  data.resize(128, '\0');
  return Frame(0, data);
}

// What arrives on a test end, taken in order: the test waits for a count of bytes and consumes
// them, and nothing that came after is lost.
class FarReader {
 public:
  explicit FarReader(TestEnd& end) : end_(end) {}
  // The next `count` bytes, or fewer if they do not come within `timeout`.
  std::string Next(size_t count, Clock::duration timeout = kPatience) {
    auto deadline = Clock::now() + timeout;
    while (buffer_.size() < count) {
      buffer_ += end_.Take();
      if (buffer_.size() >= count) break;
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero() || !end_.WaitForCount(1, left)) {
        buffer_ += end_.Take();
        break;
      }
    }
    std::string taken = buffer_.substr(0, count);
    buffer_.erase(0, taken.size());
    return taken;
  }
  // A block of the agent's (header, number, complement, data, CRC), or any other single byte;
  // empty if nothing came within `timeout`. Once a block has begun, the rest is waited for as
  // long as it takes: the agent writes a block in one piece.
  std::string NextBlock(Clock::duration timeout = kPatience) {
    std::string header = Next(1, timeout);
    if (header.empty()) return {};
    size_t length = header[0] == kStx ? 1024 : header[0] == kSoh ? 128 : 0;
    if (length == 0) return header;
    return header + Next(length + 4);
  }
  std::string Pending() {
    buffer_ += end_.Take();
    return buffer_;
  }

 private:
  TestEnd& end_;
  std::string buffer_;
};

// The data of a CRC-framed block, or empty when the block is not one.
inline std::string BlockData(std::string_view block) {
  if (block.size() != 133 && block.size() != 1029) return {};
  std::string_view data = block.substr(3, block.size() - 5);
  uint16_t crc = static_cast<uint16_t>((static_cast<uint8_t>(block[block.size() - 2]) << 8) |
                                       static_cast<uint8_t>(block.back()));
  return crc == Crc16(data) ? std::string(data) : std::string();
}

// The status lines in the agent's standard output, each without its three-byte terminator LF CR
// NUL; bytes after the last terminator are no line yet.
inline std::vector<std::string> StatusLines(std::string_view out) {
  static constexpr std::string_view kEnd("\n\r\0", 3);
  std::vector<std::string> lines;
  for (size_t at = out.find(kEnd); at != out.npos; at = out.find(kEnd)) {
    lines.emplace_back(out.substr(0, at));
    out.remove_prefix(at + kEnd.size());
  }
  return lines;
}

inline std::string StatusLine(std::string_view text) {
  return std::string(text) + std::string("\n\r\0", 3);
}

}  // namespace zvtest
