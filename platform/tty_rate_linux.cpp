// platform/tty_rate_linux.cpp: a terminal's bit rate through Linux's termios2, which carries any
// rate as a number (BOTHER) where POSIX termios knows only its list of codes. Apart from the rest
// of the driver because the kernel's termios records and the C library's cannot meet in one
// file.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

#include "platform/tty_rate.h"

namespace {

struct Speed {
  uint32_t rate;
  unsigned code;
};

// The rates with a termios code of their own.
constexpr Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}};

bool Get(int fd, termios2& t) { return ioctl(fd, TCGETS2, &t) == 0; }

bool Set(int fd, const termios2& t) {
  while (ioctl(fd, TCSETS2, &t) != 0)
    if (errno != EINTR) return false;
  return true;
}

uint16_t Errno() { return static_cast<uint16_t>(errno != 0 ? errno : EIO); }

}  // namespace

uint16_t TtySetLineRate(int fd, uint32_t bitsPerSecond) {
  termios2 before{};
  if (!Get(fd, before)) return Errno();
  termios2 t = before;
  unsigned code = BOTHER;
  for (const Speed& s : kSpeeds)
    if (s.rate == bitsPerSecond) code = s.code;
  // Input runs at the output's rate (no input code of its own).
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= code;
  t.c_ispeed = t.c_ospeed = bitsPerSecond;
  if (!Set(fd, t)) return Errno();
  // A driver that cannot make the rate runs at the nearest it can and says so in what it reports
  // back; a line at the wrong rate garbles every byte, so that counts as a refusal.
  termios2 now{};
  if (Get(fd, now) && now.c_ospeed == bitsPerSecond) return 0;
  (void)Set(fd, before);
  return EINVAL;
}

uint32_t TtyLineRate(int fd) {
  termios2 t{};
  return Get(fd, t) ? t.c_ospeed : 0;
}
