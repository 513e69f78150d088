// platform/internal.h: what the files of the platform layer share among themselves.
#pragma once

#include "platform/platform.h"

// The termios driver. TtyOpen opens `path` for COM`number` and returns its instance in `self`.
extern const PlatDevice kTtyDevice;
uint16_t TtyOpen(int number, const char* path, void** self);

// Monotonic clock in nanoseconds.
int64_t PlatNowNs();
