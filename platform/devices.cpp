// platform/devices.cpp: the handle table and the calls made on handles (DosOpen, DosClose,
// DosRead, DosWrite, DosDevIOCtl), and which device a COM name stands for.
//
// The layers above know a port only as a handle. This is where a handle becomes a device: the one
// a test registered for the name, or else what ZOVEVERU_COMn or /dev/ttyS<n-1> names: a network
// serial port (rfc2217:// or tcp://) that the socket device (net.cpp) connects to, or a terminal
// that the termios driver (tty.cpp) opens. It is the one file that knows every kind of device,
// and it serves a queued byte, which a transfer reads a thousand times a block, without calling
// into any. The standard streams have handles too, and their calls go to the host's
// side (streams.cpp).
#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  if (lower(name[0]) != 'c' || lower(name[1]) != 'o' || lower(name[2]) != 'm') return 0;
  if (name[3] < '1' || name[3] > '8') return 0;
  return name[3] - '0';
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
  if (registered[number].device != nullptr) {
    opened = {registered[number].device, registered[number].self};
    if (uint16_t rc = opened.device->open(opened.self); rc != 0) return rc;
  } else {
    char variable[] = "ZOVEVERU_COMn";
    variable[sizeof variable - 2] = static_cast<char>('0' + number);
    char fallback[] = "/dev/ttySn";
    fallback[sizeof fallback - 2] = static_cast<char>('0' + number - 1);
    const char* path = std::getenv(variable);
    if (path == nullptr || *path == '\0') path = fallback;
    void* self = nullptr;
    PlatReceiveQueue* queue = nullptr;
    const bool network = NetIsAddress(path);
    uint16_t rc = network ? NetOpen(number, path, &self, &queue)
                          : TtyOpen(number, path, &self, &queue);
    if (rc != 0) return rc;
    opened = {network ? &kNetDevice : &kTtyDevice, self};
    queueOf[kFirstDeviceHandle + slot] = queue;
  }
  openDevices[slot] = opened;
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
  return d->device->ioctl(d->self, data, parameter, function, category);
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
