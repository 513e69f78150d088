// Fuzzes the receiving side of a download: a sender whose every move comes from the input, against
// XyReceiveCommand with X or Y on a simulated COM1, in a scratch working directory.
//
// The first byte picks the protocol (even: X, odd: Y). The rest is a sequence of records, each
// the sender's answer to one byte the receiver writes:
//   0 data block   a length n, flags (bit 0: 1024 bytes; bit 1: a stray byte, the next one,
//                  goes before the block), n bytes of payload; the harness fills the rest of the
//                  block, numbers it as the receiver expects and frames it with the trailer the
//                  receiver asked for
//   1 block 0      flags (bit 0: 1024 bytes), a name of n bytes, a size text of m bytes: the name,
//                  a NUL and the size text, zeros after, cut to the block
//   2 raw bytes    a length n and n bytes, sent as they are
//   3 EOT          4 CAN
//   5 corrupt      a data block with one byte changed, its start byte included
//   6 misnumbered  a data block with a number other than the expected one
//   7 silence      nothing at all
// Once the records run out the sender cancels: silence would cost the receiver up to 21 long
// waits of 16961 polls each, and silence is what record 7 is for.
//
// The harness does not trust the records to say what the receiver took: between two of its writes
// the receiver reads exactly one frame (or one EOT), so the bytes it consumed in between are known,
// and the byte it then writes judges them. It must acknowledge every good frame and no other, and
// the file must hold the data of the frames it acknowledged (with YMODEM cut to the size in
// block 0), under the name it was given, in the working directory and nowhere else. An EOT is
// answered with NAK, and the EOT right after it with ACK.
//
// Data blocks (records 0 and 5, and block 0 where it is due) are the sender's file: each stays
// outstanding until acknowledged, and "Transfer complete" must never come while one is. That
// holds for a sender that behaves: it sends EOT (record 3) only with nothing outstanding and no
// block after it; and for an end made of its EOTs, not of two stray 0x04 in a row, which no
// receiver can tell from an EOT sent again.
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comport/comport.h"
#include "host/host.h"
#include "tests/sim/sim.h"
#include "tests/fuzz/harness.h"

namespace {

using fuzz::Check;

constexpr char kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;
constexpr char kXmodemName[] = "download.bin";
// Each silence costs the receiver one long wait, 16961 polls of the port.
constexpr int kMostSilences = 8;

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Block 0 as the receiver must read it.
struct BlockZero {
  enum Kind { kFile, kEndOfBatch, kRefused } kind;
  std::string name;  // the file to create, or the refused name as the status line shows it
  std::string path;  // the name as the sender gave it
  int64_t size;      // -1: no size, the blocks are written whole
};

// The size text: spaces and tabs, an optional sign, decimal digits. No digits, or a negative
// value, give no size; values beyond the 32-bit range are taken as the largest one.
int64_t SizeOf(const std::string& text) {
  size_t at = text.find_first_not_of(" \t");
  if (at == std::string::npos) return -1;
  bool negative = text[at] == '-';
  if (text[at] == '+' || text[at] == '-') ++at;
  if (at == text.size() || text[at] < '0' || text[at] > '9') return -1;
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    value = std::min<int64_t>(value * 10 + (text[at] - '0'), int64_t{INT32_MAX} + 1);
  if (negative) return value == 0 ? 0 : -1;
  return std::min<int64_t>(value, INT32_MAX);
}

BlockZero ReadBlockZero(const std::string& data) {
  auto refused = [](std::string raw) {
    raw.resize(std::min<size_t>(raw.size(), REQUEST_NAME_SIZE - 1));
    for (char& c : raw)
      if (IsControl(static_cast<unsigned char>(c))) c = '?';
    return BlockZero{BlockZero::kRefused, raw, {}, -1};
  };
  size_t end = data.find('\0');
  if (end == std::string::npos) return refused(data);
  const std::string path = data.substr(0, end);
  if (path.empty()) return {BlockZero::kEndOfBatch, {}, {}, -1};
  size_t slash = path.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  bool control = false;
  for (char c : path) control = control || IsControl(static_cast<unsigned char>(c));
  // A partial name (".x.zv-part") stays the receiver's own.
  const bool partial = base.size() > 8 && base[0] == '.' && base.ends_with(".zv-part");
  if (path.size() > REQUEST_NAME_SIZE - 1 || control || base.empty() || base == "." ||
      base == ".." || partial)
    return refused(path);
  return {BlockZero::kFile, base, path, SizeOf(data.substr(end + 1))};
}

// The sender, and the model of what the receiver must have done with what it sent.
class Sender {
 public:
  Sender(SimComDevice& device, fuzz::Reader& in, bool ymodem)
      : device_(device), in_(in), awaitingBlockZero_(ymodem), next_(ymodem ? 0 : 1) {
    device_.onWrite = [this](std::span<const uint8_t> bytes) {
      for (uint8_t b : bytes) OnByte(static_cast<char>(b));
    };
  }
  ~Sender() { device_.onWrite = nullptr; }

  size_t Consumed() const { return fed_.size() - device_.Pending(); }

  std::string data;                   // the data of the acknowledged blocks, in order
  std::optional<BlockZero> blockZero;  // YMODEM: the acknowledged block 0
  bool eotAcknowledged = false;
  bool outstanding = false;  // a block of the file was sent and not acknowledged yet
  bool misbehaved = false;   // the sender ended with a block outstanding, or sent one after EOT
  bool strayEnd = false;     // the EOTs acknowledged were two stray 0x04, none of the sender's
  // An absolute path named in block 0 that did not exist when the block was acknowledged.
  std::vector<std::filesystem::path> mustNotAppear;

 private:
  void OnByte(char b) {
    const size_t consumed = Consumed();
    const std::string frame = fed_.substr(judged_, consumed - judged_);
    judged_ = consumed;
    Check(b == 'C' || b == kNak || b == kAck, "the receiver wrote a byte that is no reply",
          [&] { return fuzz::Escaped(std::string(1, b)); });
    if (frame.empty()) {
      // A start request: 'C' asks for CRC-16 and may only come while it still does.
      Check(b != kAck, "an acknowledgement of nothing");
      Check(b != 'C' || crc_, "a request for CRC-16 after falling back to the checksum");
      if (b == kNak) crc_ = false;
    } else if (frame == std::string(1, kEot)) {
      if (!eotAnswered_) {
        Check(b == kNak, "a first EOT not answered with NAK");
        eotAnswered_ = true;
      } else {
        Check(b == kAck, "an EOT sent again not acknowledged");
        eotAcknowledged = true;
        strayEnd = origin_[consumed - 2] != kFromEot && origin_[consumed - 1] != kFromEot;
        return;  // the file is over: the sender sends nothing more
      }
    } else {
      Check(b != 'C', "a start request in reply to a block");
      Check(frame.size() == FrameSize(frame[0]), "the receiver read more or less than one block",
            [&] { return fuzz::Escaped(frame); });
      bool good = IsGood(frame);
      Check(good == (b == kAck), good ? "a good block refused" : "a bad block acknowledged",
            [&] { return fuzz::Escaped(frame); });
      if (good) Accept(frame.substr(3, frame[0] == kStx ? 1024 : 128));
    }
    if (frame != std::string(1, kEot)) eotAnswered_ = false;
    Send();
  }

  size_t FrameSize(char header) const {
    return 3 + (header == kStx ? 1024u : 128u) + (crc_ ? 2u : 1u);
  }

  // The right header, number and trailer; the complement is not the receiver's to judge.
  bool IsGood(const std::string& frame) const {
    if (frame[0] != kSoh && frame[0] != kStx) return false;
    std::string good =
        fuzz::Frame(next_, frame.substr(3, frame.size() - 3 - (crc_ ? 2 : 1)), crc_);
    good[2] = frame[2];
    return frame == good;
  }

  void Accept(const std::string& block) {
    ++next_;
    outstanding = false;
    if (!awaitingBlockZero_) {
      data += block;
      return;
    }
    awaitingBlockZero_ = false;
    blockZero = ReadBlockZero(block);
    // The receiver creates its file only once this acknowledgement has gone out.
    if (blockZero->kind == BlockZero::kFile && blockZero->path.find('/') != std::string::npos) {
      std::filesystem::path named(blockZero->path);
      std::error_code error;
      if (named.is_absolute() && !std::filesystem::exists(named, error) && !error)
        mustNotAppear.push_back(named);
    }
  }

  // A data block of `payload` bytes from the input and fill; with `stray`, the flags may ask for
  // a byte to go before it.
  std::string DataBlock(size_t payload, std::string* stray = nullptr) {
    uint8_t flags = in_.Byte();
    size_t length = (flags & 1) ? 1024 : 128;
    if (stray != nullptr && (flags & 2)) *stray = std::string(1, static_cast<char>(in_.Byte()));
    std::string block = in_.Bytes(std::min(payload, length));
    block += fuzz::Pattern(length - block.size(), ++blocksMade_);
    return block;
  }

  // The sender's answer to the byte just written: the next record's bytes, or nothing.
  void Send() {
    if (cancelled_) return;
    std::string bytes;
    std::string stray;
    const int kind = NextRecord();
    // The sender's file: a data block, or block 0 where it is due.
    if (kind == 0 || kind == 5 || (kind == 1 && awaitingBlockZero_)) {
      misbehaved = misbehaved || eotSent_;
      outstanding = true;
    }
    switch (kind) {
      case 0: {
        std::string block = DataBlock(in_.Byte(), &stray);
        bytes = fuzz::Frame(next_, block, crc_);
        break;
      }
      case 1: {
        size_t length = (in_.Byte() & 1) ? 1024 : 128;
        std::string block = in_.Bytes(in_.Byte());
        block += '\0';
        block += in_.Bytes(in_.Byte() % 32);
        block.resize(length, '\0');
        bytes = fuzz::Frame(0, block, crc_);
        break;
      }
      case 2: bytes = in_.Bytes(in_.Byte()); break;
      case 3:
        misbehaved = misbehaved || outstanding;
        eotSent_ = true;
        bytes = std::string(1, kEot);
        break;
      case 4: bytes = std::string(1, kCan); break;
      case 5: {
        bytes = fuzz::Frame(next_, DataBlock(in_.Byte()), crc_);
        size_t at = in_.Byte() % bytes.size();
        bytes[at] = static_cast<char>(bytes[at] ^ (1 + in_.Byte() % 255));
        break;
      }
      case 6: {
        int number = next_ + 1 + in_.Byte() % 255;
        bytes = fuzz::Frame(number, DataBlock(in_.Byte()), crc_);
        break;
      }
      case 7: return;
    }
    fed_ += stray + bytes;
    origin_ += std::string(stray.size(), '.');
    origin_ += std::string(bytes.size(), kind == 3 ? kFromEot : '.');
    device_.Feed(stray + bytes);
  }

  // The kind of the next record; a cancel once they run out. Enough silences to make the
  // receiver fall back to the checksum and to time out once; past that a silence is no record.
  int NextRecord() {
    for (;;) {
      if (in_.AtEnd()) {
        cancelled_ = true;
        return 4;
      }
      int kind = in_.Byte() % 8;
      if (kind != 7 || ++silences_ <= kMostSilences) return kind;
    }
  }

  SimComDevice& device_;
  fuzz::Reader& in_;
  static constexpr char kFromEot = 'E';
  std::string fed_;     // every byte sent so far
  std::string origin_;  // for each of them, kFromEot where it is the sender's EOT
  size_t judged_ = 0;   // how many of them the receiver's replies have judged
  bool eotAnswered_ = false;  // the last frame was an EOT, answered with NAK
  bool eotSent_ = false;
  bool crc_ = true;
  bool awaitingBlockZero_;
  uint8_t next_;  // the number of the block the receiver expects
  unsigned blocksMade_ = 0;
  bool cancelled_ = false;  // the records ran out and the sender has cancelled
  int silences_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static const bool tableBuilt = (Crc16BuildTable(), true);
  (void)tableBuilt;
  fuzz::Scratch* scratch = fuzz::Scratch::Instance();
  scratch->Empty();

  fuzz::Reader in(input, size);
  const bool ymodem = in.Byte() & 1;

  SimHost host;
  SimComDevice device{1};
  PortContext context{};
  char message[HOST_ERROR_TEXT_SIZE];
  Check(ComOpen(message, sizeof message, "COM1 2400 tandem evenpar databits 7 stopbits 1",
                &context) == 0,
        "ComOpen", message);
  const std::vector<uint8_t> line(device.lineControl, device.lineControl + LC_SIZE);
  const std::vector<uint8_t> dcb(device.dcb, device.dcb + DCB_SIZE);

  // Bytes past the terminator that are no terminator, so a name read beyond its end shows.
  char name[XY_NAME_SIZE];
  std::memset(name, 'Z', sizeof name);
  std::memcpy(name, kXmodemName, sizeof kXmodemName);
  {
    Sender sender(device, in, ymodem);
    Check(XyReceiveCommand(name, ymodem ? 'Y' : 'X', &context, message, sizeof message) == 0,
          "a port write failed", message);

    std::vector<std::string> lines = fuzz::StatusLines(host.out);
    fuzz::Trace(lines);
    for (const std::string& l : lines) {
      // The sender's name must not let it write into the host's stream.
      for (char c : l)
        Check(!IsControl(static_cast<unsigned char>(c)), "a control byte in a status line",
              [&] { return fuzz::Escaped(l); });
      Check(l.rfind("XY receive: ", 0) == 0 || l.rfind("XYERROR: ", 0) == 0,
            "a status line of another family", [&] { return fuzz::Escaped(l); });
    }
    Check(!lines.empty() && lines.back() == "XY receive: END", "the last line");
    auto saw = [&](const std::string& text) {
      for (const std::string& l : lines)
        if (l == text) return true;
      return false;
    };
    const bool batchEnd = sender.blockZero && sender.blockZero->kind == BlockZero::kEndOfBatch;
    Check(saw("XY receive: Transfer complete") == sender.eotAcknowledged, "Transfer complete");
    Check(!sender.eotAcknowledged || sender.misbehaved || sender.strayEnd || !sender.outstanding,
          "Transfer complete with a block that was sent missing from the file");
    Check(saw("XY receive: Batch transfer complete") == batchEnd, "Batch transfer complete");
    if (sender.eotAcknowledged || batchEnd)
      Check(lines.size() >= 2 && lines[lines.size() - 2] ==
                                     (batchEnd ? "XY receive: Batch transfer complete"
                                               : "XY receive: Transfer complete"),
            "the line before the end");

    // Which file there must be, and what it must hold.
    std::string file;
    std::string content = sender.data;
    if (!ymodem) {
      // XMODEM opens the host's name once the sender's first byte is in.
      if (sender.Consumed() > 0) file = kXmodemName;
    } else if (sender.blockZero) {
      const BlockZero& zero = *sender.blockZero;
      if (zero.kind == BlockZero::kFile) {
        file = zero.name;
        Check(saw("XY receive: File " + zero.name), "the file line", zero.name);
        Check(std::strcmp(name, zero.name.c_str()) == 0, "the name left in the request's buffer");
        if (zero.size >= 0 && content.size() > static_cast<size_t>(zero.size))
          content.resize(static_cast<size_t>(zero.size));
      } else if (zero.kind == BlockZero::kRefused) {
        Check(saw("XYERROR: Unable to open " + zero.name), "the refusal", fuzz::Escaped(zero.name));
      }
    }
    std::vector<std::string> entries = scratch->Entries();
    for (const auto& p : sender.mustNotAppear)
      Check(!std::filesystem::exists(p), "a file created where block 0 pointed", p.string());
    Check(entries.size() == (file.empty() ? 0u : 1u) && (file.empty() || entries[0] == file),
          "the files in the working directory",
          "want " + fuzz::Escaped(file) + ", have " +
              (entries.empty() ? std::string("none") : fuzz::Escaped(entries[0])));
    if (!file.empty()) {
      const std::string have = fuzz::ReadFile(scratch->work() / file);
      Check(have == content, "the file's content", [&] {
        return std::to_string(have.size()) + " bytes, want " + std::to_string(content.size());
      });
    }
  }
  Check(std::vector<uint8_t>(device.lineControl, device.lineControl + LC_SIZE) == line &&
            std::vector<uint8_t>(device.dcb, device.dcb + DCB_SIZE) == dcb,
        "the port's settings after the receive");

  DosClose(context.deviceHandle);
  return 0;
}
