// platform/internal.h: what the files of the platform layer share among themselves.
#pragma once

#include <poll.h>

#include <cstddef>

#include "platform/platform.h"

// COM1 to COM8.
inline constexpr int kComPorts = 8;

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

// Writes out what the file being received holds and closes it, for a program about to end: the
// file keeps every byte taken into it. Async-signal-safe: it makes only pwrite and close.
void PlatWriteOutReceived();

// ---- What the system alone gives (linux.cpp; another system brings its own file) ----

// Whether the terminal open on `fd` is the slave of a pseudo-terminal pair: a line with nothing
// to drain, whose far side reads at once.
bool PlatIsPtySlave(int fd);
// The device COM`number` stands for when ZOVEVERU_COMn names none, into `path` (`size` bytes).
void PlatDefaultComPath(int number, char* path, size_t size);
// Has the system end the program with SIGTERM when its parent process dies.
void PlatEndWithParent();

// Lets go of every open terminal (exclusive mode, lock) and closes it, for a program about to end.
// Async-signal-safe: it reads only plain values kept for it and makes only ioctl, flock and close.
void PlatGiveBackDevices();

// The device table (devices.cpp), for the idle wait: adds to `fds` at `count` (room for
// kComPorts more) the descriptor of each open device that its input makes readable, and sets
// `lookAgain` where one cannot be waited on for now. False when one has input waiting already or
// cannot tell: the wait must not begin.
bool PlatAddDeviceWakeFds(pollfd* fds, nfds_t& count, bool& lookAgain);

// The host side (streams.cpp): writes to standard output (`stream` 1, held back as the output
// spacing says) or standard error (2, at once, after what is held).
void PlatHostWrite(int stream, const uint8_t* data, size_t length);

// Monotonic clock in nanoseconds (clock.cpp).
int64_t PlatNowNs();

// Standard output that is held back: when it is due (INT64_MAX when none is held), and writing it
// out. Every wait in this layer that polls ends by the time it is due, writes it, and waits on; a
// read that waits writes it when it returns.
int64_t PlatOutputDueNs();
void PlatFlushOutput();
