// platform/tty_rate.h: the line's rate as the system sets it (tty_rate_linux.cpp). A header of
// its own because the file behind it cannot see the C library's termios.
#pragma once

#include <cstdint>

// Runs the terminal on `fd` at `bitsPerSecond`: any rate its driver makes, the standard ones by
// their termios codes (so that other programs see them as usual) and others as they are. A rate
// the driver does not make (it runs at another, or refuses) fails with EINVAL, the line as it
// was.
uint16_t TtySetLineRate(int fd, uint32_t bitsPerSecond);
// The rate the terminal runs at, 0 where it cannot tell.
uint32_t TtyLineRate(int fd);
