// platform/dos.cpp: the handle table, the COM device table and the host side (standard streams,
// the asynchronous read of standard input, sleep).
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/internal.h"

namespace {

constexpr uint16_t kFirstDeviceHandle = 16;
constexpr int kComPorts = 8;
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

// ---- The real host side ----

void WriteAll(int stream, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(stream, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // the host stopped reading; nobody is left to tell
    }
  }
}

// Standard output in a busy transfer is a status line every block, thousands a second on a fast
// line, and a byte-by-byte echo of whatever the port brings; a write(2) for each costs more than
// the transfer. So output goes out at once only if nothing went out in the last 20 ms; otherwise
// it is gathered and goes out when that time is up (a wait on the port breaks off for it), when
// the program sleeps, when the buffer is full, or before standard error is written. Every
// DosWrite stays whole inside one write(2), and none is held longer than the spacing, except
// while a transfer's read waits on a silent line: that read returns within a tenth of a second,
// and what is held goes out then. Each write wakes the host; at a 5 ms spacing that cost a fast
// download several per cent of its CPU, and 20 ms still shows progress fifty times a second.
constexpr int64_t kOutputSpacingNs = 20'000'000;
constexpr size_t kOutputBufferSize = 4096;  // at most PIPE_BUF: a pipe takes it in one piece

struct OutputBuffer {
  size_t length = 0;
  int64_t lastWriteNs = INT64_MIN / 2;  // when the last write(2) was made
  uint8_t bytes[kOutputBufferSize] = {};
} output;

void FlushOutput() {
  if (output.length == 0) return;
  WriteAll(1, output.bytes, output.length);
  output.length = 0;
  output.lastWriteNs = PlatNowNs();
}

void RealOutputWrite(void*, int stream, const uint8_t* data, size_t length) {
  if (stream != 1) {
    FlushOutput();  // what went before comes first
    WriteAll(stream, data, length);
    return;
  }
  if (output.length + length > kOutputBufferSize) FlushOutput();
  if (length > kOutputBufferSize) {
    WriteAll(1, data, length);
    output.lastWriteNs = PlatNowNs();
    return;
  }
  std::memcpy(output.bytes + output.length, data, length);
  output.length += length;
  if (PlatNowNs() >= PlatOutputDueNs()) FlushOutput();
}

bool RealInputReady(void*, int timeoutMs) {
  if (timeoutMs != 0) FlushOutput();
  pollfd p{0, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, timeoutMs);
    if (r > 0) return true;  // readable, at its end, or not open at all: a read will tell
    if (r == 0) return false;
    if (errno != EINTR) return true;
  }
}

int RealInputRead(void*, uint8_t* buffer, uint16_t length) {
  for (;;) {
    ssize_t n = read(0, buffer, length);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // A host that made its end of the pipe non-blocking: nothing there after all.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    return -1;
  }
}

void RealSleep(void*, uint32_t milliseconds) {
  FlushOutput();
  timespec t{static_cast<time_t>(milliseconds / 1000),
             static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

const PlatHost kRealHost = {RealInputReady, RealInputRead, RealOutputWrite, RealSleep};
const PlatHost* host = &kRealHost;
void* hostSelf = nullptr;

// The one asynchronous read of standard input that can be in flight.
struct PendingRead {
  bool active = false;
  uint32_t* semaphore = nullptr;
  uint16_t* result = nullptr;
  uint8_t* buffer = nullptr;
  uint16_t length = 0;
  uint16_t* count = nullptr;
} pending;
// The last read of standard input found its end or failed: nothing more will come from it.
bool inputEnded = false;

// Completes the pending read if standard input has something for it.
void CompletePendingRead(int timeoutMs) {
  if (!host->inputReady(hostSelf, timeoutMs)) return;
  int n = host->inputRead(hostSelf, pending.buffer, pending.length);
  if (n == -2) return;
  *pending.count = n > 0 ? static_cast<uint16_t>(n) : 0;
  *pending.result = n < 0 ? EIO : 0;
  inputEnded = n <= 0;
  pending.active = false;
  *pending.semaphore = 0;
}

int ComNumber(const char* name) {
  if (name == nullptr || std::strlen(name) != 4) return 0;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  if (lower(name[0]) != 'c' || lower(name[1]) != 'o' || lower(name[2]) != 'm') return 0;
  if (name[3] < '1' || name[3] > '8') return 0;
  return name[3] - '0';
}

// A nap shorter than this, taken while nothing is waiting to be handled, goes on until standard
// input or an open device has input. The command loop naps a millisecond a pass; this way an
// idle agent sleeps until there is something to do, however long that is, instead of waking a
// thousand times a second, and answers as fast as before, since the nap ends the moment there is.
// Held output is written before the nap, so nothing falls due while it lasts.
constexpr uint32_t kIdleNapMs = 20;
// How long the nap goes on before it looks again at a device that cannot be waited on for now.
constexpr int kLookAgainMs = 1000;

void IdleUntilInput() {
  pollfd fds[kComPorts + 1];
  nfds_t n = 0;
  // Standard input at its end polls ready for ever; it has nothing more to bring.
  if (pending.active)
    fds[n++] = {0, POLLIN, 0};
  else if (!inputEnded)
    return;  // input read and not yet taken
  int timeout = -1;
  for (const OpenDevice& d : openDevices) {
    if (d.device == nullptr) continue;
    int fd = d.device->wakeFd != nullptr ? d.device->wakeFd(d.self) : PLAT_WAKE_NOW;
    if (fd == PLAT_WAKE_NEVER) continue;  // hung up: it would poll ready for ever
    if (fd == PLAT_WAKE_LATER) {
      timeout = kLookAgainMs;
      continue;
    }
    if (fd < 0) return;
    fds[n++] = {fd, POLLIN, 0};
  }
  // With nothing left to wait on the nap lasts until a signal ends the program.
  (void)poll(fds, n, timeout);
}

OpenDevice* Lookup(uint16_t handle) {
  if (handle < kFirstDeviceHandle || handle >= kFirstDeviceHandle + kComPorts) return nullptr;
  OpenDevice* d = &openDevices[handle - kFirstDeviceHandle];
  return d->device != nullptr ? d : nullptr;
}

}  // namespace

int64_t PlatOutputDueNs() {
  return output.length == 0 ? INT64_MAX : output.lastWriteNs + kOutputSpacingNs;
}

void PlatFlushOutput() { FlushOutput(); }

int64_t PlatNowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

double PlatTimeScale() {
#ifdef ZOVEVERU_TEST_HOOKS
  static const double scale = [] {
    const char* text = std::getenv("ZOVEVERU_TIME_SCALE");
    double v = text != nullptr ? std::strtod(text, nullptr) : 1.0;
    return v > 0.0 ? v : 1.0;
  }();
  return scale;
#else
  return 1.0;
#endif
}

int64_t PlatReadSlice(uint32_t bitRate) {
  constexpr double kMinimumLongWaitNs = 3e9;
  constexpr double kBlockBits = 1029.0 * 10.0;
  double longWait = kMinimumLongWaitNs;
  if (bitRate > 0) longWait = std::max(longWait, 1.5 * kBlockBits * 1e9 / bitRate);
  return static_cast<int64_t>(longWait / kReadsPerLongWait * PlatTimeScale());
}

void PlatRegisterDevice(int number, const PlatDevice* device, void* self) {
  if (number < 1 || number > kComPorts) return;
  registered[number] = {device, self};
}

void PlatRegisterHost(const PlatHost* newHost, void* self) {
  FlushOutput();
  host = newHost != nullptr ? newHost : &kRealHost;
  hostSelf = newHost != nullptr ? self : nullptr;
  pending = PendingRead{};
  inputEnded = false;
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
    if (uint16_t rc = TtyOpen(number, path, &self, &queue); rc != 0) return rc;
    opened = {&kTtyDevice, self};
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
    host->outputWrite(hostSelf, handle, bytes, length);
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

uint16_t DosReadAsync(uint16_t handle, uint32_t* semaphore, uint16_t* result, void* buffer,
                      uint16_t length, uint16_t* count) {
  // Only standard input is read asynchronously, and one read at a time; a read that cannot
  // start leaves the semaphore set for good.
  if (handle != 0 || pending.active) return EINVAL;
  pending = {true, semaphore, result, static_cast<uint8_t*>(buffer), length, count};
  inputEnded = false;
  return 0;
}

uint16_t DosSemSet(uint32_t* semaphore) {
  *semaphore = 1;
  return 0;
}

uint16_t DosSemWait(uint32_t* semaphore, int32_t timeout) {
  if (timeout == 0) {
    if (*semaphore != 0 && pending.active && pending.semaphore == semaphore) CompletePendingRead(0);
    return *semaphore != 0 ? ERROR_SEM_TIMEOUT : 0;
  }
  while (*semaphore != 0) {
    if (pending.active && pending.semaphore == semaphore)
      CompletePendingRead(-1);
    else
      host->sleep(hostSelf, 1000);  // nothing will ever clear it
  }
  return 0;
}

uint16_t DosSleep(uint32_t milliseconds) {
  host->sleep(hostSelf, milliseconds);
  if (host == &kRealHost && milliseconds < kIdleNapMs) IdleUntilInput();
  return 0;
}

// ---- The ends of the program ----

namespace {

// Signals whose default ends the process and that a host, a shell or the system may send. Each
// lets go of the devices first, then ends the program as the default would have, so a host sees
// the same status. A terminal's exclusive mode outlives the process wherever the terminal stays
// open on its other side (a pty's master, a console), and only root could clear it after us.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGPIPE,   SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGXCPU, SIGPROF, SIGVTALRM, SIGIO,
                                  SIGPWR,  SIGABRT};
// The faults too, where they are still at their default: a sanitizer that reports them has its
// own handler in place, and keeps it.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGSTKFLT};

void EndBySignal(int signal) {
  PlatGiveBackDevices();
  // The handler was reset to the default on entry and the signal is not blocked: this ends the
  // program.
  raise(signal);
}

// Takes `signal` over only from its default (or, `evenIfIgnored`, from being ignored): one that a
// host hands down ignored stays ignored, and one that a run-time already handles (a sanitizer,
// a fuzzer's timer) stays its.
void Catch(int signal, bool evenIfIgnored) {
  struct sigaction old {};
  if (sigaction(signal, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0) return;
  if (old.sa_handler != SIG_DFL && !(old.sa_handler == SIG_IGN && evenIfIgnored)) return;
  struct sigaction action {};
  action.sa_handler = EndBySignal;
  sigfillset(&action.sa_mask);  // nothing else runs while the port is let go of
  sigdelset(&action.sa_mask, signal);
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigaction(signal, &action, nullptr);
}

void GiveBackAtExit() { PlatGiveBackDevices(); }

}  // namespace

void PlatRuntimeSetUp() {
  // Output goes straight to the descriptors, so there is no stream buffer to turn off, and POSIX
  // streams have no text translation: binary standard output is what write(2) gives. Standard
  // error's text mode is PlatStderrText's.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::signal(SIGXFSZ, SIG_IGN);

  // A host that is gone must not leave the port held for ever. The kernel ends the program when
  // its parent dies, and when it writes to a standard output nobody reads any more: SIGPIPE is
  // caught even when a host hands it down ignored, as its default used to be put back. A parent
  // that died before the request was made shows as a changed parent.
  for (int signal : kEndingSignals) Catch(signal, signal == SIGPIPE);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) Catch(signal, false);
  for (int signal : kFaultSignals) Catch(signal, false);
  std::atexit(GiveBackAtExit);
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) std::raise(SIGTERM);
}

void PlatStderrText(const char* text) {
  static const uint8_t kCrLf[2] = {'\r', '\n'};
  const char* start = text;
  for (const char* p = text;; ++p) {
    if (*p != '\n' && *p != '\0') continue;
    host->outputWrite(hostSelf, 2, reinterpret_cast<const uint8_t*>(start),
                      static_cast<size_t>(p - start));
    if (*p == '\0') return;
    host->outputWrite(hostSelf, 2, kCrLf, 2);
    start = p + 1;
  }
}
