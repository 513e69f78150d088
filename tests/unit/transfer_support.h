// Support for the transfer engine's tests: the port set up as start-up leaves it, a scratch
// working directory, frame builders, and scripted peers that answer what the engine writes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/sim/sim.h"
#include "tests/unit/support.h"
#include "tests/common/xyblocks.h"

inline constexpr char kAck = 0x06;
inline constexpr char kNak = 0x15;
inline constexpr char kCan = 0x18;
inline constexpr char kEot = 0x04;

// Runs the test in a fresh directory of its own, so received files land there.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    char pattern[] = "/tmp/zv-test-XXXXXX";
    path_ = mkdtemp(pattern);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDirectory() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

inline void WriteFile(const std::string& name, const std::string& content) {
  std::ofstream(name, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using zvtest::Frame;
using zvtest::Pattern;

// `data` cut or filled with `fill` to `length` bytes. Made at its final length and then filled
// in: growing a short string with resize() has GCC 12, inlining across files in a release build
// (link-time optimisation), warn that the terminator overruns the string's inline buffer.
inline std::string Padded(const std::string& data, size_t length, char fill) {
  std::string padded(length, fill);
  data.copy(padded.data(), length);
  return padded;
}

// Block 0 of a YMODEM file: name, NUL, size text, zeros to 128 bytes.
inline std::string BlockZero(const std::string& name, const std::string& size) {
  return Padded(name + std::string(1, '\0') + size, 128, '\0');
}

// The port as start-up leaves it (COM1, default characteristics) with the CRC table built and
// status lines captured.
class TransferFixture : public testing::Test {
 protected:
  void SetUp() override {
    char message[HOST_ERROR_TEXT_SIZE];
    ASSERT_EQ(ComOpen(message, sizeof message, "COM1 2400 tandem nopar databits 8 stopbits 1",
                      &context),
              0);
    XyBeginTransfer(&context);
    Crc16BuildTable();
    PlatRuntimeSetUp();
    device.ClearLog();
  }
  void TearDown() override {
    DosClose(context.deviceHandle);
    XyPort = nullptr;
  }
  // The status lines written so far, each with its terminator stripped and checked.
  std::vector<std::string> StatusLines() const {
    std::vector<std::string> lines;
    const std::string terminator("\n\r\0", 3);
    size_t at = 0;
    for (size_t end; (end = host.out.find(terminator, at)) != std::string::npos; at = end + 3)
      lines.push_back(host.out.substr(at, end - at));
    EXPECT_EQ(at, host.out.size()) << "output that is no status line";
    return lines;
  }
  std::string Written() const { return std::string(device.written.begin(), device.written.end()); }
  void StripNuls(bool on) {
    device.dcb[DCB_FLOW_REPLACE] =
        static_cast<uint8_t>(on ? device.dcb[DCB_FLOW_REPLACE] | DCB_FR_NUL_STRIP
                                : device.dcb[DCB_FLOW_REPLACE] & ~DCB_FR_NUL_STRIP);
  }

  ScratchDirectory scratch;
  char linkError[HOST_ERROR_TEXT_SIZE] = {};  // a command's message for a failed port write
  SimHost host;
  SimComDevice device{1};
  PortContext context{};
};

// A scripted peer: each step waits for one of the bytes in `trigger` written by the engine, then
// sends its bytes. Bytes that match no waiting step are ignored, as a peer would drop them.
struct Step {
  std::string trigger;
  std::string send;
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(SimComDevice& device) : device_(device) {
    device_.onWrite = [this](std::span<const uint8_t> bytes) {
      for (uint8_t b : bytes) OnByte(static_cast<char>(b));
    };
  }
  ~ScriptedPeer() { device_.onWrite = nullptr; }
  void Then(std::string trigger, std::string send) { steps_.push_back({trigger, send}); }
  // The end of a file as senders put it: EOT on `trigger`, and EOT again when that is NAKed.
  void ThenEot(std::string trigger) {
    Then(trigger, std::string(1, kEot));
    Then(std::string(1, kNak), std::string(1, kEot));
  }
  // Steps are also generated on demand: `more` is asked for the next step once the script runs
  // dry, and returns false when there is none.
  std::function<bool(Step&)> more;
  size_t Remaining() const { return steps_.size() - next_; }

 private:
  void OnByte(char b) {
    if (next_ == steps_.size()) {
      Step step;
      if (!more || !more(step)) return;
      steps_.push_back(step);
    }
    const Step& step = steps_[next_];
    if (step.trigger.find(b) == std::string::npos) return;
    ++next_;
    if (!step.send.empty()) device_.Feed(step.send);
  }

  SimComDevice& device_;
  std::vector<Step> steps_;
  size_t next_ = 0;
};

// A receiver for the sending side's tests: takes each write whole (a block or an EOT), records
// it, checks its trailer, and answers as `onBlock` and `onEot` say. By default it acknowledges
// everything and, for YMODEM, asks anew with 'C' after block 0 of a file and after a file's EOT.
struct SentBlock {
  uint8_t header;
  uint8_t number;
  uint8_t complement;
  std::string data;
  bool crc;
  bool trailerOk;
};

class FakeReceiver {
 public:
  FakeReceiver(SimComDevice& device, bool ymodem) : device_(device), ymodem_(ymodem) {
    device_.onWrite = [this](std::span<const uint8_t> bytes) { OnWrite(bytes); };
  }
  ~FakeReceiver() { device_.onWrite = nullptr; }
  // The first start request, on its way when the send command begins (so its flush keeps it).
  void Start(char request = 'C') { device_.Feed(std::string(1, request), 1); }

  std::function<std::string(const SentBlock&, size_t index)> onBlock;
  std::function<std::string(int eotNumber)> onEot;
  std::vector<SentBlock> blocks;
  int eots = 0;

 private:
  void OnWrite(std::span<const uint8_t> bytes) {
    std::string reply;
    if (bytes.size() == 1 && bytes[0] == 0x04) {
      ++eots;
      expectBlockZero_ = true;
      reply = onEot ? onEot(eots) : std::string(1, kAck) + (ymodem_ ? "C" : "");
    } else {
      ASSERT_GE(bytes.size(), 132u);
      SentBlock b{bytes[0], bytes[1], bytes[2], {}, false, false};
      size_t length = b.header == 0x02 ? 1024 : 128;
      ASSERT_TRUE(bytes.size() == length + 4 || bytes.size() == length + 5);
      b.crc = bytes.size() == length + 5;
      b.data.assign(reinterpret_cast<const char*>(bytes.data()) + 3, length);
      std::string wire(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      b.trailerOk = wire.substr(3) == Frame(b.number, b.data, b.crc).substr(3);
      blocks.push_back(b);
      // In YMODEM the first block of each file is block 0; after a named one, the receiver asks
      // for the data anew.
      bool askAgain = ymodem_ && expectBlockZero_ && b.data[0] != '\0';
      expectBlockZero_ = false;
      reply = onBlock ? onBlock(b, blocks.size() - 1) : std::string(1, kAck) + (askAgain ? "C" : "");
    }
    device_.Feed(reply);
  }

  SimComDevice& device_;
  bool ymodem_;
  bool expectBlockZero_ = true;
};
