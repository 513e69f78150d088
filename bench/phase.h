// bench/phase.h: the phases of the benchmark, each a function over the exchanges that hands its
// tables to the report.
//
// A phase runs its exchanges (run.h), writes a progress line for each, and adds one section to the
// report: a "## " heading, its tables, and the notes a reader needs for them. Phases run in the
// order of main's table; each is given the same Bench, which also carries what one phase leaves
// for a later one. To add a phase: a file phase_NAME.cpp with its function, declared here, and a
// row in main's table.
#pragma once

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/report.h"
#include "bench/run.h"

namespace zvbench {

// How much each phase moves; --quick picks small ones.
struct Sizes {
  size_t throttledFast;  // the 19200 bit/s file
  size_t throttledSlow;  // the 2400 bit/s file
  size_t board;          // the 115200 bit/s file
  size_t boardFile;      // the one YMODEM upload at 19200 and 115200
  size_t fast;
  int fastRuns;
  size_t memorySmall;
  size_t memoryLarge;
  int idleSeconds;  // the idle and lifecycle phases' window
};

struct Bench {
  Sizes sizes;
  std::filesystem::path work;  // scratch space, removed at the end
  std::string match;           // --match: which exchanges the throttled and fast phases run
  // The throttled phase's results, one per exchange it ran, for the phases that set the same
  // exchanges at 19200 beside them. A deque: a result stays where it is when more are added.
  std::deque<Result> alone;
};

// The 19200 bit/s result of exchange `e` alone, if the throttled phase ran it.
const Result* Alone(const Bench& b, const Exchange& e);
// The same, run now as the throttled phase runs it (and kept) if that phase did not.
const Result& AloneOrRun(Bench& b, const Exchange& e);

void Throttled(Bench& b, Report& rep);
void Scale(Bench& b, Report& rep);
void Slow(Bench& b, Report& rep);
void Board(Bench& b, Report& rep);
void Fast(Bench& b, Report& rep);
void Idle(Bench& b, Report& rep);
void Requests(Bench& b, Report& rep);
void Memory(Bench& b, Report& rep);
void Lifecycle(Bench& b, Report& rep);
void Network(Bench& b, Report& rep);

// The throttled table's columns and one exchange's row in it (the 19200 and 2400 bit/s phases).
extern const Row kThrottledHeader;
Row ThrottledRow(const Result& r);

}  // namespace zvbench
