// platform/files.cpp: file services beyond what the run-time library's streams give.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"

uint16_t PlatSetFileTime(std::FILE* file, int64_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  if (futimens(fileno(file), times) != 0) return static_cast<uint16_t>(errno);
  return 0;
}
