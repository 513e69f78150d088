// bench/run.h: running exchanges and measuring them.
//
// Each exchange runs on a null modem of its own, in a scratch directory of its own: the file is
// written, the two sides are started, the exchange is timed on the line (capture.h), the
// processes' CPU time and the agent's memory are read, the received file is compared with the
// one sent, and everything but a failed run's directory is removed. A run never throws and never
// ends the bench: what went wrong is in its Result.
//
// An agent started from a thread ends with that thread (PR_SET_PDEATHSIG), so each run starts
// and kills its agent on the thread that measures it; batches run one thread per exchange.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/capture.h"
#include "bench/exchange.h"
#include "testkit/testkit.h"

namespace zvbench {

namespace fs = std::filesystem;
using Agent = zvtest::AgentProcess;
using Peer = zvtest::PeerProcess;
using zvtest::Usage;

// What every run shares, set from the command line before the first one.
struct RunSettings {
  std::string agent = zvtest::AgentBinary();  // --agent: the zoveveru to measure
  fs::path captures;  // --captures: where exchanges leave their bursts; empty: nowhere
  bool list = false;  // --list: print each exchange where it would run, and run nothing
};
extern RunSettings runSettings;

struct RunOptions {
  uint32_t rate = 0;  // bit/s; 0: the unthrottled line
  size_t size = 0;
  bool readLine = true;  // off for huge files: the capture would be copied whole
  fs::path bursts;       // where to write the capture as bursts, if anywhere
  // Called once both ends are ready and just before the exchange starts (lets a batch start
  // together).
  std::function<void()> beforeStart;
  bool pin = false;  // each side of the exchange on a CPU of its own (pin.h)
  // The agent reaches its end of the null modem through ser2net (rfc2217://) rather than
  // opening the pty itself.
  bool network = false;
};

struct Result : LineFigures {
  const Exchange* exchange = nullptr;
  uint32_t rate = 0;
  size_t size = 0;
  bool ok = false;
  std::string error;
  Usage sender;  // wait4(2)'s account of each process's whole life
  Usage receiver;
  long agentPeakKiB = -1;  // VmHWM and RssAnon, read just before the agent is killed
  long agentAnonKiB = -1;
  const Usage& Agent() const {
    return exchange->kind == Kind::AgentReceives ? receiver : sender;
  }
};

// The report's definitions of what Run measures itself: the processes' CPU time (a list item),
// and the agent's memory (a paragraph, and why ru_maxrss is not used).
extern const char kCpuDefinition[];
extern const char kMemoryDefinition[];
extern const char kMaxRssNote[];

// One exchange in `dir` (made afresh). With --list, the exchange is printed and not run.
Result Run(const Exchange& e, const RunOptions& o, const fs::path& dir);

// Several exchanges at once, each on its own null modem and thread, started together. `tag`
// names their bursts files. `wall` runs from the common start to the last one's end.
struct Together {
  std::vector<Result> results;
  double wall = 0;
};
Together RunTogether(const std::vector<const Exchange*>& exchanges, uint32_t rate, size_t size,
                     const fs::path& dir, const std::string& tag);

// Pseudo-random bytes, every value included (NUL, XON, XOFF, the protocol's own), but never a
// trailing SUB, which a receiver could take for padding.
void WritePayload(const fs::path& path, size_t size, uint64_t seed);

// The value below which the share `q` (0 to 1) of `values` lies: the element at q * size of them
// sorted (the median at 0.5); 0 when there are none.
double Quantile(std::vector<double> values, double q);

// An agent's (or a peer's) CPU over `seconds` of doing nothing asked, as a share of one core.
template <typename Process>
double CpuShare(const Process& p, int seconds) {
  double before = p.CpuSoFar();
  Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double after = p.CpuSoFar();
  return (after - before) / Since(t0, Clock::now());
}

// How often a process woke and how much CPU it used over a window of doing nothing asked, read
// from the kernel (kQuietDefinition). -1 where it could not be read: the process had ended.
struct Quiet {
  double wakeups = -1;  // a second
  double cpu = -1;      // a share of one core
};
// Every process over the same `seconds`, sampled one after another at either end.
std::vector<Quiet> SampleQuiet(const std::vector<const zvtest::ChildProcess*>& processes,
                               int seconds);
extern const char kQuietDefinition[];

}  // namespace zvbench
