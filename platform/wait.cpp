// platform/wait.cpp: the waits a device makes in the kernel, each breaking off to write out the
// standard output that falls due while it lasts, so that what a wait holds back is never late.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/internal.h"

namespace {

timespec Span(int64_t ns) {
  if (ns < 0) ns = 0;
  return {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

}  // namespace

int64_t PlatWaitEnd(int64_t deadlineNs) {
  int64_t due = PlatOutputDueNs();
  if (due < deadlineNs && due <= PlatNowNs()) {
    PlatFlushOutput();
    due = INT64_MAX;
  }
  return std::min(due, deadlineNs);
}

void PlatSleepUntil(int64_t deadlineNs) {
  for (;;) {
    int64_t end = PlatWaitEnd(deadlineNs);
    timespec t = Span(end);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
    if (end == deadlineNs) return;
  }
}

short PlatWaitFor(int fd, short events, int64_t deadlineNs) {
  for (;;) {
    int64_t end = PlatWaitEnd(deadlineNs);
    pollfd pfd{fd, events, 0};
    timespec t = Span(end - PlatNowNs());
    int r = ppoll(&pfd, 1, &t, nullptr);
    if (r > 0) return pfd.revents;
    if (r == 0 && end == deadlineNs) return 0;
    if (r < 0 && errno != EINTR) return POLLERR;
  }
}
