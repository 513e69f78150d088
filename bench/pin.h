// bench/pin.h: where the parties of an exchange run when its CPU time is measured.
//
// The three parties of one exchange are the bench itself (the relay, the readers of the agent's
// output), the program on end A and the program on end B. Pinned, each runs on a CPU of its own,
// spread over the CPUs the bench may use. Left to the scheduler, which CPU each lands on, and
// beside whom, moved one program's CPU time by a fifth from run to run, and differently for
// different pairings; pinned, every exchange runs in the same places.
#pragma once

#include <sched.h>
#include <sys/types.h>

namespace zvbench {

// CPU numbers; all -1 (nothing pinned) with fewer than four CPUs.
struct CpuPlan {
  int bench = -1;
  int endA = -1;
  int endB = -1;
};

// The plan for this machine, worked out once.
const CpuPlan& Cpus();
// Moves `pid` (0: the calling thread) to `cpu`; nothing with -1.
void PinTo(pid_t pid, int cpu);

// Pins the calling thread, and so what it starts (the relay's thread, the readers' threads, the
// children it forks), to the bench's CPU; puts back what it had on the way out.
class BenchPin {
 public:
  explicit BenchPin(bool on);
  ~BenchPin();
  BenchPin(const BenchPin&) = delete;
  BenchPin& operator=(const BenchPin&) = delete;

 private:
  bool on_;
  cpu_set_t saved_;
};

}  // namespace zvbench
