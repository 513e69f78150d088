// tests/sim/sim.cpp: the simulated COM device and host streams.
#include "tests/sim/sim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The packet sizes of each request: what the caller passes, what the device hands back.
struct PacketSizes {
  // Ioctl copies this many bytes from the caller's parameter packet before acting on the request,
  // so even a refused one is logged with its packet.
  size_t parameter;
  size_t data;
  bool known;
};

// These sizes bound what Ioctl reads and records through untyped pointers, so an entry must agree
// with what its case there copies. Any pair not listed comes back unknown, and Ioctl then answers
// EINVAL without touching either packet.
PacketSizes SizesOf(uint16_t category, uint16_t function) {
  if (category == IOCTL_CAT_SERIAL) {
    switch (function) {
      case IOCTL_SET_LINE_CONTROL: return {LC_SIZE, 0, true};
      case IOCTL_SET_MODEM_CONTROL: return {2, 2, true};
      case IOCTL_SET_DCB: return {DCB_SIZE, 0, true};
      case IOCTL_GET_LINE_CONTROL: return {0, LC_SIZE, true};
      case IOCTL_GET_DCB: return {0, DCB_SIZE, true};
      default: break;
    }
  }
  if (category == IOCTL_CAT_GENERAL &&
      (function == IOCTL_FLUSH_INPUT || function == IOCTL_FLUSH_OUTPUT))
    return {1, 0, true};
  return {0, 0, false};
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  // Room for a space, two digits and the terminating NUL.
  char piece[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(piece, sizeof piece, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += piece;
  }
  return text;
}

}  // namespace

const PlatDevice SimComDevice::kDevice = {Open, Close, Read, Write, Ioctl, nullptr, SetBitRate};

// The platform keeps the raw address of this object, which is why copying is deleted; the
// destructor takes the registration back.
SimComDevice::SimComDevice(int number) : number_(number) {
  PlatRegisterDevice(number_, &kDevice, this);
}

SimComDevice::~SimComDevice() { PlatRegisterDevice(number_, nullptr, nullptr); }

// Read raises the count before comparing, hence the 1: after 4 reads, afterReads 0 makes the bytes
// readable at read 5, afterReads 2 at read 7. If the last queued byte is due at read 9, both
// become 9. Read numbers therefore never fall along the queue, and Read and the input flush need
// to look only at its front.
void SimComDevice::Feed(std::span<const uint8_t> bytes, uint64_t afterReads) {
  uint64_t at = reads + afterReads + 1;
  // Input stays in order: nothing overtakes bytes fed earlier.
  if (!input_.empty()) at = std::max(at, input_.back().readNumber);
  for (uint8_t b : bytes) input_.push_back({at, b});
}

void SimComDevice::Feed(std::string_view bytes, uint64_t afterReads) {
  Feed(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), afterReads);
}

std::string SimComDevice::Describe(const Request& r) {
  char head[32];
  switch (r.kind) {
    case Request::kOpen: return "open";
    case Request::kClose: return "close";
    case Request::kWrite: return "write " + Hex(r.parameter);
    case Request::kIoctl: break;
  }
  std::snprintf(head, sizeof head, "%x/%02x", r.category, r.function);
  std::string text = head;
  if (!r.parameter.empty()) text += " p=" + Hex(r.parameter);
  if (!r.data.empty()) text += " d=" + Hex(r.data);
  return text;
}

std::vector<std::string> SimComDevice::IoctlLog() const {
  std::vector<std::string> log;
  for (const Request& r : requests)
    if (r.kind == Request::kIoctl) log.push_back(Describe(r));
  return log;
}

// The read and write counts stay, so failReadAt, failWriteAt and input already scheduled keep
// their meaning.
void SimComDevice::ClearLog() {
  requests.clear();
  written.clear();
}

// The attempt is logged before it can be refused. Opening resets nothing: settings and pending
// input carry over from an earlier open.
uint16_t SimComDevice::Open(void* self) {
  auto& d = *static_cast<SimComDevice*>(self);
  d.requests.push_back({Request::kOpen, 0, 0, {}, {}});
  if (d.openError != 0) return d.openError;
  if (d.isOpen) return EBUSY;
  d.isOpen = true;
  return 0;
}

void SimComDevice::Close(void* self) {
  auto& d = *static_cast<SimComDevice*>(self);
  d.requests.push_back({Request::kClose, 0, 0, {}, {}});
  d.isOpen = false;
}

uint16_t SimComDevice::Read(void* self, uint8_t* buffer, uint16_t length, uint16_t* count) {
  auto& d = *static_cast<SimComDevice*>(self);
  ++d.reads;
  *count = 0;
  // A failing read counts but takes no input, so the bytes are still there for the next read that
  // succeeds.
  if (d.failReadAt != 0 && (d.reads == d.failReadAt || (d.failFromThenOn && d.reads > d.failReadAt)))
    return d.failCode;
  // Looked up on every read, so a new DCB also governs bytes queued before it was set.
  bool strip = (d.dcb[DCB_FLOW_REPLACE] & DCB_FR_NUL_STRIP) != 0;
  uint16_t n = 0;
  while (n < length && !d.input_.empty() && d.input_.front().readNumber <= d.reads) {
    uint8_t b = d.input_.front().byte;
    d.input_.pop_front();
    // A stripped NUL uses no buffer space: 41 00 42 read with length 2 gives 41 42. Input of
    // nothing but NULs is consumed and still reads as count 0.
    if (b == 0 && strip) continue;
    buffer[n++] = b;
  }
  *count = n;
  return 0;
}

uint16_t SimComDevice::Write(void* self, const uint8_t* buffer, uint16_t length) {
  auto& d = *static_cast<SimComDevice*>(self);
  ++d.writes;
  // A failed write is counted but neither logged nor added to `written`, and onWrite does not run.
  if (d.failWriteAt != 0 &&
      (d.writes == d.failWriteAt || (d.failFromThenOn && d.writes > d.failWriteAt)))
    return d.failCode;
  std::vector<uint8_t> bytes(buffer, buffer + length);
  d.requests.push_back({Request::kWrite, 0, 0, bytes, {}});
  d.written.insert(d.written.end(), bytes.begin(), bytes.end());
  // Called last, so the callback finds the write already logged; a reply it feeds with afterReads
  // 0 is readable at the very next read. The span is the caller's buffer and must not be kept.
  if (d.onWrite) d.onWrite(std::span<const uint8_t>(buffer, length));
  return 0;
}

uint16_t SimComDevice::Ioctl(void* self, void* data, void* parameter, uint16_t function,
                             uint16_t category) {
  auto& d = *static_cast<SimComDevice*>(self);
  PacketSizes sizes = SizesOf(category, function);
  Request r{Request::kIoctl, category, function, {}, {}};
  auto* in = static_cast<uint8_t*>(parameter);
  auto* out = static_cast<uint8_t*>(data);
  if (sizes.parameter > 0) r.parameter.assign(in, in + sizes.parameter);
  if (!sizes.known) {
    d.requests.push_back(r);
    return EINVAL;
  }
  if (category == d.refuseCategory && function == d.refuseFunction) {
    d.requests.push_back(r);
    return d.failCode;
  }
  if (category == IOCTL_CAT_GENERAL) {
    // `reads` counts reads already made, so bytes due at the next one count as arrived: after 4
    // reads, a byte due at 5 goes and one due at 6 stays. Flushing output changes nothing, since
    // Write delivers at once.
    if (function == IOCTL_FLUSH_INPUT) {
      // Bytes that have arrived are dropped; bytes still on their way are not.
      while (!d.input_.empty() && d.input_.front().readNumber <= d.reads + 1) d.input_.pop_front();
    }
  } else {
    switch (function) {
      case IOCTL_SET_LINE_CONTROL: std::memcpy(d.lineControl, in, LC_SIZE); break;
      case IOCTL_SET_DCB: std::memcpy(d.dcb, in, DCB_SIZE); break;
      case IOCTL_GET_LINE_CONTROL: std::memcpy(out, d.lineControl, LC_SIZE); break;
      case IOCTL_GET_DCB: std::memcpy(out, d.dcb, DCB_SIZE); break;
      case IOCTL_SET_MODEM_CONTROL:
        // The first byte turns on the lines whose bits are set; the second turns off those whose
        // bits are clear. Raising DTR alone thus needs MODEM_RTS set in the second byte, or RTS
        // drops. A line named by both ends up off, because the second byte is applied last.
        if (in[0] & MODEM_DTR) d.dtr = true;
        if (in[0] & MODEM_RTS) d.rts = true;
        if (!(in[1] & MODEM_DTR)) d.dtr = false;
        if (!(in[1] & MODEM_RTS)) d.rts = false;
        out[0] = out[1] = 0;
        break;
      default: break;
    }
  }
  // Must follow the switch, which is what fills the data packet.
  if (sizes.data > 0) r.data.assign(out, out + sizes.data);
  d.requests.push_back(std::move(r));
  return 0;
}

uint16_t SimComDevice::SetBitRate(void* self, uint32_t bitsPerSecond) {
  auto& d = *static_cast<SimComDevice*>(self);
  Request r{Request::kIoctl, IOCTL_CAT_SERIAL, IOCTL_SET_BIT_RATE, {}, {}};
  for (int shift = 0; shift < 32; shift += 8)
    r.parameter.push_back(static_cast<uint8_t>(bitsPerSecond >> shift));
  d.requests.push_back(std::move(r));
  // Set bit rate reaches the device here, not through Ioctl, and is refused here alike.
  if (d.refuseCategory == IOCTL_CAT_SERIAL && d.refuseFunction == IOCTL_SET_BIT_RATE)
    return d.failCode;
  // With refusedRate left at 0, a request for rate 0 is refused too.
  if (bitsPerSecond == d.refusedRate) return EINVAL;
  d.bitRate = bitsPerSecond;
  return 0;
}

const PlatHost SimHost::kHost = {InputReady, InputRead, OutputWrite, Sleep};

SimHost::SimHost() { PlatRegisterHost(&kHost, this); }
SimHost::~SimHost() { PlatRegisterHost(nullptr, nullptr); }

void SimHost::Input(std::string_view chunk) { chunks_.emplace_back(chunk); }

// Returns at once whatever the timeout; a limited wait on an empty script simply reports nothing
// ready.
bool SimHost::InputReady(void* self, int timeoutMs) {
  auto& h = *static_cast<SimHost*>(self);
  // A wait without limit on a script with nothing left would never end; it ends the input.
  return !h.chunks_.empty() || h.ended_ || timeoutMs < 0;
}

// Never joins chunks: "hello" read with length 2 arrives as "he", "ll", "o". With no chunk left it
// returns 0, the end of input.
int SimHost::InputRead(void* self, uint8_t* buffer, uint16_t length) {
  auto& h = *static_cast<SimHost*>(self);
  if (h.chunks_.empty()) return 0;
  std::string& chunk = h.chunks_.front();
  size_t n = std::min<size_t>(chunk.size(), length);
  std::memcpy(buffer, chunk.data(), n);
  chunk.erase(0, n);
  if (chunk.empty()) h.chunks_.pop_front();
  return static_cast<int>(n);
}

void SimHost::OutputWrite(void* self, int stream, const uint8_t* data, size_t length) {
  auto& h = *static_cast<SimHost*>(self);
  (stream == 2 ? h.err : h.out).append(reinterpret_cast<const char*>(data), length);
}

void SimHost::Sleep(void* self, uint32_t milliseconds) {
  auto& h = *static_cast<SimHost*>(self);
  ++h.sleeps;
  h.sleptMs += milliseconds;
  // Runs after the counters are raised, so the callback sees its own sleep included.
  if (h.onSleep) h.onSleep(milliseconds);
}
