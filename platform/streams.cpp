// platform/streams.cpp: the host's side of the process: standard output, held back and written
// in whole pieces; the asynchronous read of standard input that the command loop looks at; the
// sleep; and the idle wait, which turns the command loop's millisecond naps into sleep until
// there is input.
//
// The standard streams are not devices: no entry of the device table stands behind handles 0 to
// 2, their pacing is their own (a busy transfer's output goes out at most every 20 ms), and a
// test replaces all of them at once (PlatRegisterHost); so they keep a file apart from the
// devices'.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/internal.h"

namespace {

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
  bool lookAgain = false;
  if (!PlatAddDeviceWakeFds(fds, n, lookAgain)) return;
  // With nothing left to wait on the nap lasts until a signal ends the program.
  (void)poll(fds, n, lookAgain ? kLookAgainMs : -1);
}

}  // namespace

int64_t PlatOutputDueNs() {
  return output.length == 0 ? INT64_MAX : output.lastWriteNs + kOutputSpacingNs;
}

void PlatFlushOutput() { FlushOutput(); }

void PlatRegisterHost(const PlatHost* newHost, void* self) {
  FlushOutput();
  host = newHost != nullptr ? newHost : &kRealHost;
  hostSelf = newHost != nullptr ? self : nullptr;
  pending = PendingRead{};
  inputEnded = false;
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

void PlatHostWrite(int stream, const uint8_t* data, size_t length) {
  host->outputWrite(hostSelf, stream, data, length);
}
