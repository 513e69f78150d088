// platform/internal.h: what the files of the platform layer share among themselves.
#pragma once

#include "platform/platform.h"

#include <cstddef>

// Bytes a device has taken from the line and not handed out yet. The transfer layer reads one
// byte per call, a thousand calls a block, so DosRead hands queued bytes out itself, without a
// call into the device; only an empty queue reaches the device's read.
struct PlatReceiveQueue {
  static constexpr size_t kSize = 4096;  // what one read(2) takes from the device at most
  size_t head = 0;
  size_t tail = 0;
  bool stripNul = false;  // the device control block drops NULs from the input
  // Bytes to hand out, or written, since the last wait began: the next empty read starts one.
  // Set as bytes come in rather than as each goes out, which would be a store a byte.
  bool freshWait = true;
  uint8_t bytes[kSize] = {};
};

// Hands out up to `length` queued bytes, NULs dropped while they are stripped; the count.
inline uint16_t PlatTakeQueued(PlatReceiveQueue& q, uint8_t* buffer, uint16_t length) {
  uint16_t n = 0;
  while (n < length && q.head != q.tail) {
    uint8_t b = q.bytes[q.head++];
    if (b == 0 && q.stripNul) continue;
    buffer[n++] = b;
  }
  return n;
}

// The termios driver. TtyOpen opens `path` for COM`number` and returns its instance in `self`
// and its receive queue in `queue`.
extern const PlatDevice kTtyDevice;
uint16_t TtyOpen(int number, const char* path, void** self, PlatReceiveQueue** queue);

// Lets go of every open terminal (exclusive mode, lock) and closes it, for a program about to end.
// Async-signal-safe: it reads only plain values kept for it and makes only ioctl, flock and close.
void PlatGiveBackDevices();

// Monotonic clock in nanoseconds.
int64_t PlatNowNs();

// Standard output that is held back: when it is due (INT64_MAX when none is held), and writing it
// out. Every wait in this layer that polls ends by the time it is due, writes it, and waits on; a
// read that waits writes it when it returns.
int64_t PlatOutputDueNs();
void PlatFlushOutput();
