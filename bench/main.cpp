// bench/main.cpp: zv-bench, the agent measured against lrzsz, and lrzsz against itself, over the
// test suite's null modem.
//
//   zv-bench [--quick] [--only PHASE,...] [--match TEXT,...] [--agent BINARY] [--label TEXT]
//            [--out FILE] [--captures DIR] [--list]
//
// --quick: small files, one round. --only: those phases of kPhases. --match: only the exchanges
// whose name holds one of the texts (throttled and fast). --agent: another zoveveru to measure (a
// build to compare); this build's by default. --label goes into the report's header (the script
// puts the source's version there). --captures: every throttled and fast exchange leaves its
// capture there as bursts. --list runs nothing: it prints, phase by phase, every exchange the
// other options would run, in order, with what it would run with.
//
// The report goes to standard output and, as Markdown, to --out. Phases that measure CPU run with
// nothing else of the bench running beside them.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "bench/phase.h"

namespace {

using namespace zvbench;

// The phases, in the order they run.
struct Phase {
  const char* name;
  void (*run)(Bench&, Report&);
};
const Phase kPhases[] = {
    {"throttled", Throttled},  // efficiency at 19200 bit/s, each exchange alone
    {"scale", Scale},          // eight agents at 19200 at once, beside the alone figures
    {"slow", Slow},            // efficiency at 2400, all exchanges at once
    {"board", Board},          // efficiency at 115200 (the line rate); a board file's upload
    {"fast", Fast},            // cost per MiB on the unthrottled line
    {"idle", Idle},            // CPU share while nothing moves
    {"requests", Requests},    // a request's time to the far end, against the line's
    {"memory", Memory},        // resident size, a small file and a large one
    {"lifecycle", Lifecycle},  // idle and hung-up wake-ups, 64 idle agents, 32 transferring
    {"network", Network},      // rfc2217:// through ser2net beside the pty, and idle on it
};

const Sizes kFull = {.throttledFast = 64 << 10, .throttledSlow = 8 << 10, .board = 256 << 10,
                     .boardFile = 1 << 20, .fast = 16 << 20,
                     .fastRuns = 5, .memorySmall = 1024, .memoryLarge = 64 << 20,
                     .idleSeconds = 10};
const Sizes kQuick = {.throttledFast = 4096, .throttledSlow = 1024, .board = 16 << 10,
                      .boardFile = 64 << 10, .fast = 256 << 10,
                      .fastRuns = 1, .memorySmall = 1024, .memoryLarge = 1 << 20,
                      .idleSeconds = 1};

bool IsPhase(const std::string& name) {
  for (const Phase& phase : kPhases)
    if (name == phase.name) return true;
  return false;
}

int PrintUsage() {
  std::fprintf(stderr,
               "usage: zv-bench [--quick] [--only PHASE,...] [--match TEXT,...] "
               "[--agent BINARY] [--label TEXT] [--out FILE] [--captures DIR] [--list]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string out;
  std::string label;
  std::string match;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--quick") {
      quick = true;
    } else if (a == "--list") {
      runSettings.list = true;
    } else if (a == "--out" && more) {
      out = argv[++i];
    } else if (a == "--captures" && more) {
      runSettings.captures = argv[++i];
      fs::create_directories(runSettings.captures);
    } else if (a == "--label" && more) {
      label = argv[++i];
    } else if (a == "--agent" && more) {
      // The agent runs in a directory of its own.
      runSettings.agent = fs::absolute(argv[++i]).string();
    } else if (a == "--match" && more) {
      match = argv[++i];
    } else if (a == "--only" && more) {
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) only.insert(item);
    } else {
      return PrintUsage();
    }
  }
  for (const std::string& name : only) {
    if (!IsPhase(name)) {
      std::fprintf(stderr, "zv-bench: no phase %s\n", name.c_str());
      return PrintUsage();
    }
  }

  Bench bench{quick ? kQuick : kFull,
              fs::temp_directory_path() / ("zv-bench-" + std::to_string(getpid())), match, {}};
  fs::create_directories(bench.work);
  Clock::time_point start = Clock::now();
  Report rep;
  WritePreamble(rep, quick, label);
  for (const Phase& phase : kPhases) {
    if (!only.empty() && only.count(phase.name) == 0) continue;
    if (runSettings.list) std::printf("%s\n", phase.name);
    phase.run(bench, rep);
  }
  rep.Line("Bench wall time: " + Fixed(Since(start, Clock::now()), 0) + " s.");
  fs::remove_all(bench.work);
  if (runSettings.list) return 0;

  std::cout << rep.Text();
  if (!out.empty()) {
    std::ofstream file(out);
    file << rep.Text();
    if (!file) {
      std::fprintf(stderr, "zv-bench: cannot write %s\n", out.c_str());
      return 1;
    }
  }
  return 0;
}
