// bench/pin.cpp: the CPU plan and the pins (see pin.h).
#include "bench/pin.h"

#include <vector>

namespace zvbench {
namespace {

CpuPlan PlanCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Asks for the CPUs this thread may use, so a restricted set is respected.
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  size_t n = cpus.size();
  if (n < 4) return {};
  // Quarter points of the allowed list: with CPUs 0 to 7 allowed they are 2, 4 and 6.
  return {cpus[n / 4], cpus[n / 2], cpus[3 * n / 4]};
}

}  // namespace

const CpuPlan& Cpus() {
  static const CpuPlan plan = PlanCpus();
  return plan;
}

void PinTo(pid_t pid, int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  (void)sched_setaffinity(pid, sizeof one, &one);
}

// Cpus() is called before any pinning here, so the plan sees the full mask. on_ stays true only if
// that mask was saved, which the destructor relies on.
BenchPin::BenchPin(bool on) : on_(on && Cpus().bench >= 0) {
  if (!on_) return;
  CPU_ZERO(&saved_);
  on_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
  if (on_) PinTo(0, Cpus().bench);
}

BenchPin::~BenchPin() {
  if (on_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
}

}  // namespace zvbench
