// platform/devices.cpp: the handle table and the calls made on handles (DosOpen, DosClose,
// DosRead, DosWrite, DosDevIOCtl), and which device a COM name stands for.
//
// The layers above know a port only as a handle. This is where a handle becomes a device: the one
// a test registered for the name, or else what ZOVEVERU_COMn or the system's own name for the
// port names: a network serial port (rfc2217:// or tcp://) that the socket device (net.cpp)
// connects to, or a terminal that the termios driver (tty*.cpp) opens. It is the one file that
// knows every kind of device, and it serves a queued byte, which a transfer reads a thousand
// times a block, without calling into any. The standard streams have handles too, and their
// calls go to the host's side (streams.cpp).
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/ascii.h"
#include "platform/internal.h"

namespace {

constexpr uint16_t kFirstDeviceHandle = 16;
constexpr uint16_t kOpenIfExists = 0x0001;
constexpr uint16_t kOpenReadWriteDenyAll = 0x0012;

struct Registration {
  const PlatDevice* device = nullptr;
  void* self = nullptr;
};

struct OpenDevice {
  const PlatDevice* device = nullptr;  // null: the slot is free
  void* self = nullptr;
  uint32_t lineRate = 0;  // COMn's line rate, 0 where the set-bit-rate request's rate holds
};

Registration registered[kComPorts + 1];
OpenDevice openDevices[kComPorts];

// The queue DosRead hands a handle's input out of, indexed by the handle itself and never null:
// a transfer reads every byte through it, so a queued byte costs one look-up and no test of the
// handle's kind. Every handle that is no device with a queue has the one that stays empty.
constexpr uint16_t kHandles = kFirstDeviceHandle + kComPorts;
PlatReceiveQueue noQueue;
std::array<PlatReceiveQueue*, kHandles> queueOf = [] {
  std::array<PlatReceiveQueue*, kHandles> all{};
  all.fill(&noQueue);
  return all;
}();

int ComNumber(const char* name) {
  if (name == nullptr || std::strlen(name) != 4) return 0;
  if (!PlatEqualIgnoringCase({name, 3}, "com")) return 0;
  if (name[3] < '1' || name[3] > '8') return 0;
  return name[3] - '0';
}

// The environment variable of COM`number`, with `suffix` after its name: "ZOVEVERU_COM1_RATE".
void VariableOf(int number, const char* suffix, char* name, size_t size) {
  std::snprintf(name, size, "ZOVEVERU_COM%d%s", number, suffix);
}

// Reads ZOVEVERU_COMn_RATE into `rate`: 0 where it is not set or empty, else a rate of 1 bit/s
// or more that fits 32 bits, in decimal digits and nothing else.
uint16_t LineRateOf(int number, uint32_t* rate) {
  char variable[32];
  VariableOf(number, "_RATE", variable, sizeof variable);
  *rate = 0;
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return 0;
  uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return PLAT_ERROR_LINE_RATE;
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    if (value > UINT32_MAX) return PLAT_ERROR_LINE_RATE;
  }
  if (value == 0) return PLAT_ERROR_LINE_RATE;
  *rate = static_cast<uint32_t>(value);
  return 0;
}

OpenDevice* Lookup(uint16_t handle) {
  if (handle < kFirstDeviceHandle || handle >= kFirstDeviceHandle + kComPorts) return nullptr;
  OpenDevice* d = &openDevices[handle - kFirstDeviceHandle];
  return d->device != nullptr ? d : nullptr;
}

}  // namespace

void PlatRegisterDevice(int number, const PlatDevice* device, void* self) {
  if (number < 1 || number > kComPorts) return;
  registered[number] = {device, self};
}

uint16_t DosOpen(const char* name, uint16_t* handle, uint16_t* action, uint32_t, uint16_t,
                 uint16_t openFlags, uint16_t openMode, uint32_t) {
  if (openFlags != kOpenIfExists || openMode != kOpenReadWriteDenyAll) return EINVAL;
  int number = ComNumber(name);
  if (number == 0) return ENOENT;
  int slot = 0;
  while (slot < kComPorts && openDevices[slot].device != nullptr) ++slot;
  if (slot == kComPorts) return EMFILE;

  OpenDevice opened;
  if (uint16_t rc = LineRateOf(number, &opened.lineRate); rc != 0) return rc;
  PlatReceiveQueue* queue = &noQueue;
  if (registered[number].device != nullptr) {
    opened.device = registered[number].device;
    opened.self = registered[number].self;
    if (uint16_t rc = opened.device->open(opened.self); rc != 0) return rc;
  } else {
    char variable[32];
    VariableOf(number, "", variable, sizeof variable);
    char fallback[16];
    PlatDefaultComPath(number, fallback, sizeof fallback);
    const char* path = std::getenv(variable);
    if (path == nullptr || *path == '\0') path = fallback;
    const bool network = NetIsAddress(path);
    uint16_t rc = network ? NetOpen(number, path, &opened.self, &queue)
                          : TtyOpen(number, path, &opened.self, &queue);
    if (rc != 0) return rc;
    opened.device = network ? &kNetDevice : &kTtyDevice;
  }
  // The line runs at its own rate from the start, not only from the first set bit rate: a
  // program that sets none still talks to the board at the board's rate.
  if (opened.lineRate != 0 && opened.device->setBitRate(opened.self, opened.lineRate) != 0) {
    opened.device->close(opened.self);
    return PLAT_ERROR_RATE_REFUSED;
  }
  openDevices[slot] = opened;
  queueOf[kFirstDeviceHandle + slot] = queue;
  *handle = static_cast<uint16_t>(kFirstDeviceHandle + slot);
  *action = 1;  // the device existed and was opened
  return 0;
}

uint16_t DosClose(uint16_t handle) {
  OpenDevice* d = Lookup(handle);
  if (d == nullptr) return EBADF;
  d->device->close(d->self);
  *d = OpenDevice{};
  queueOf[handle] = &noQueue;
  return 0;
}

uint16_t DosRead(uint16_t handle, void* buffer, uint16_t length, uint16_t* count) {
  // Queued input first, in as few steps as can be: a transfer reads every byte of a block here.
  if (handle < kHandles) {
    PlatReceiveQueue& q = *queueOf[handle];
    if (q.head != q.tail) [[likely]] {
      if (uint16_t n = PlatTakeQueued(q, static_cast<uint8_t*>(buffer), length); n > 0) {
        *count = n;
        return 0;
      }
    }
  }
  *count = 0;
  OpenDevice* d = Lookup(handle);
  if (d == nullptr) return EBADF;
  return d->device->read(d->self, static_cast<uint8_t*>(buffer), length, count);
}

uint16_t DosWrite(uint16_t handle, const void* buffer, uint16_t length, uint16_t* written) {
  *written = 0;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (handle == 1 || handle == 2) {
    PlatHostWrite(handle, bytes, length);
    *written = length;
    return 0;
  }
  OpenDevice* d = Lookup(handle);
  if (d == nullptr) return EBADF;
  uint16_t rc = d->device->write(d->self, bytes, length);
  if (rc == 0) *written = length;
  return rc;
}

uint16_t DosDevIOCtl(void* data, void* parameter, uint16_t function, uint16_t category,
                     uint16_t handle) {
  OpenDevice* d = Lookup(handle);
  if (d == nullptr) return EBADF;
  if (category == IOCTL_CAT_SERIAL && function == IOCTL_SET_BIT_RATE) {
    uint16_t asked = 0;
    std::memcpy(&asked, parameter, sizeof asked);
    if (std::find(std::begin(kBitRates), std::end(kBitRates), asked) == std::end(kBitRates))
      return EINVAL;
    return d->device->setBitRate(d->self, d->lineRate != 0 ? d->lineRate : asked);
  }
  return d->device->ioctl(d->self, data, parameter, function, category);
}

bool PlatOpenFailureText(const char* name, uint16_t code, char* text, size_t size) {
  if (code != PLAT_ERROR_LINE_RATE && code != PLAT_ERROR_RATE_REFUSED) return false;
  int number = ComNumber(name);
  char variable[32];
  VariableOf(number, "_RATE", variable, sizeof variable);
  // The value as it stands, but on one line and short enough to leave room for the reason.
  constexpr size_t kShown = 24;
  char value[kShown + 4] = {};
  const char* given = std::getenv(variable);
  size_t n = 0;
  for (const char* c = given != nullptr ? given : ""; *c != '\0' && n < kShown; ++c)
    value[n++] = (*c >= 0x20 && *c < 0x7F) ? *c : '?';
  if (given != nullptr && std::strlen(given) > kShown) std::memcpy(value + n, "...", 3);
  std::snprintf(text, size, "%s=%s: %s", variable, value,
                code == PLAT_ERROR_LINE_RATE ? "not a bit rate"
                                             : "a rate the device does not take");
  return true;
}

bool PlatAddDeviceWakeFds(pollfd* fds, nfds_t& count, bool& lookAgain) {
  for (const OpenDevice& d : openDevices) {
    if (d.device == nullptr) continue;
    int fd = d.device->wakeFd != nullptr ? d.device->wakeFd(d.self) : PLAT_WAKE_NOW;
    if (fd == PLAT_WAKE_NEVER) continue;  // hung up: it would poll ready for ever
    if (fd == PLAT_WAKE_LATER) {
      lookAgain = true;
      continue;
    }
    if (fd < 0) return false;
    fds[count++] = {fd, POLLIN, 0};
  }
  return true;
}
