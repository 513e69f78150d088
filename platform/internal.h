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

// The socket device (net.cpp): a COM device on a network serial port, for a path that
// NetIsAddress takes (rfc2217://HOST:PORT or tcp://HOST:PORT). NetOpen connects for COM`number`,
// as TtyOpen opens a terminal; a failure leaves its reason for standard error (PlatNoteReason).
extern const PlatDevice kNetDevice;
bool NetIsAddress(const char* path);
uint16_t NetOpen(int number, const char* path, void** self, PlatReceiveQueue** queue);

// Keeps `text` (a line without its end) to go out on standard error after the next text written
// there: a failed open's reason, which follows the fatal line that the failure brings, so a host
// that reads the first line as the fatal one still finds it there. process.cpp.
void PlatNoteReason(const char* text);

// Waits in the kernel, each breaking off to write standard output that falls due (wait.cpp).
// PlatWaitEnd writes what is due already and says when the wait should end: `deadlineNs` or
// earlier, when held output falls due. PlatWaitFor returns poll's revents for `fd`, 0 when the
// deadline passed.
int64_t PlatWaitEnd(int64_t deadlineNs);
void PlatSleepUntil(int64_t deadlineNs);
short PlatWaitFor(int fd, short events, int64_t deadlineNs);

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
