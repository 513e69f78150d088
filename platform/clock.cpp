// platform/clock.cpp: time as the layer measures and paces it: the monotonic clock, what an
// empty read of a device costs (the read slice, which sizes the transfer layer's long wait), and
// a test build's time scale.
#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "platform/internal.h"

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

