// platform/tty_port.h: what the files of the termios driver share: the port record and the calls
// one job makes on another. The driver is a file a job: tty.cpp opens and closes a terminal and
// is the device table's entry; tty_settings.cpp turns the device-control requests into termios
// and modem lines; tty_pacing.cpp paces the no-wait reads and is every wait of the driver;
// tty_write.cpp writes and drains; tty_hangup.cpp gives a terminal back when it hangs up for
// good, or when the program ends; tty_rate_linux.cpp sets the line's rate, which only the
// system's own interface can take beyond the standard rates.
#pragma once

#include <termios.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "platform/internal.h"
#include "platform/tty_rate.h"

struct TtyPort {
  int index = 0;    // COMn's n - 1
  int fd = -1;      // non-blocking: every read returns at once, every write is paced here
  int waitFd = -1;  // the same terminal, blocking: a read sleeps in the kernel until input comes
  LineControl lineControl = {};
  DeviceControlBlock dcb = {};
  uint32_t bitRate = 0;
  int64_t sliceNs = 0;
  int64_t scheduleNs = 0;  // what the empty reads made so far owe, on the clock
  int64_t paidNs = 0;      // empty reads owing up to here are paid for already
  bool pty = false;        // a pseudo-terminal: nothing to drain, its far side reads at once
  bool quiet = false;      // the device had nothing the last time it was asked
  int64_t inputWokeNs = INT64_MIN / 2;  // when a sleep last ended with input
  bool silentSleep = false;  // the last sleep of a wait brought nothing: the line may be gone
  bool givenBack = false;    // hung up for good, and its descriptors closed: the slot stays taken
  PlatReceiveQueue rx;       // its freshWait: the next empty read starts the schedule afresh
};

// The termios VTIME of the waiting descriptor, in tenths of a second: how long a read on it waits
// for its first byte.
inline constexpr cc_t kWaitingReadTenths = 1;

inline uint16_t TtyErrno() { return static_cast<uint16_t>(errno != 0 ? errno : EIO); }

// ---- Settings (tty_settings.cpp) ----

// Builds the terminal's settings from the port's records and applies them. Nothing is flushed:
// on a pseudo-terminal a flush would throw away bytes the far side has not read yet.
uint16_t TtyApplyTermios(TtyPort& p);
// The records as the device stands when it is opened, read back from termios.
void TtyReadBackSettings(TtyPort& p, const termios& t);
uint16_t TtyIoctl(void* self, void* data, void* parameter, uint16_t function, uint16_t category);
uint16_t TtySetBitRate(void* self, uint32_t bitsPerSecond);

// ---- Pacing and waiting (tty_pacing.cpp) ----

uint16_t TtyRead(void* self, uint8_t* buffer, uint16_t length, uint16_t* count);
int TtyWakeFd(void* self);
// Its waits are the platform's own (wait.cpp): PlatSleepUntil and PlatWaitFor.

// ---- Writing (tty_write.cpp) ----

uint16_t TtyWrite(void* self, const uint8_t* buffer, uint16_t length);

// ---- Hang-up and giving back (tty_hangup.cpp) ----

// Whether the terminal has hung up for good; one that has is given back at once (see there).
bool TtyHungUp(TtyPort& p);
// The second half of that test, for a caller that has seen the terminal poll hung up already.
bool TtyGoneForGood(TtyPort& p);
bool TtyPollsHungUp(short revents);
// Closes the port's descriptors, letting go of the terminal first; the port's slot is left alone.
void TtyCloseDescriptors(TtyPort& p);
// The port's descriptors, entered for the signal handler that gives the devices back: once `fd`
// holds the lock, before it takes the exclusive mode (`waitFd` as soon as it is open).
void TtyHold(int index, int fd, int waitFd);
