// bench/phase_throttled.cpp: efficiency at 19200 bit/s, each exchange alone; and the throttled
// table, which the 2400 bit/s phase shares.
#include "bench/phase.h"

namespace zvbench {

// Twelve titles, in the order ThrottledRow fills its cells. Report::Table does not compare widths,
// so a column added here needs its cell in both returns of ThrottledRow.
const Row kThrottledHeader = {
    "exchange",       "elapsed s",  "efficiency",        "ceiling",
    "of ceiling",     "data phase", "start-up ms", "sender turn ms (median / p90)",
    "receiver turn ms (median / p90)", "turns total s", "sender CPU", "receiver CPU"};

Row ThrottledRow(const Result& r) {
  // Name, error and ten blanks keep the row twelve cells wide. Returning here also keeps a failed
  // run's figures out of the divisions below.
  if (!r.ok) return {r.exchange->name, "failed: " + r.error, "", "", "", "", "", "", "", "", "", ""};
  return {r.exchange->name,
          Fixed(r.elapsed, 2),
          Percent(r.efficiency),
          Percent(r.ceiling),
          Percent(r.efficiency / r.ceiling),
          Percent(DataPhaseEfficiency(r, r.rate, r.size)),
          Ms(r.startup),
          Ms(r.senderGaps.median) + " / " + Ms(r.senderGaps.p90),
          Ms(r.receiverGaps.median) + " / " + Ms(r.receiverGaps.p90),
          Fixed(r.senderGaps.total + r.receiverGaps.total, 2),
          Percent(r.sender.Cpu() / r.elapsed),
          Percent(r.receiver.Cpu() / r.elapsed)};
}

// Exchanges are matched by address, so a copy of one is not found. The scan goes on to the end,
// which makes the latest of several runs win.
const Result* Alone(const Bench& b, const Exchange& e) {
  const Result* found = nullptr;
  for (const Result& a : b.alone)
    if (a.exchange == &e) found = &a;
  return found;
}

namespace {

const Result& RunAlone(Bench& b, const Exchange& e) {
  RunOptions o;
  o.rate = 19200;
  o.size = b.sizes.throttledFast;
  o.bursts = BurstsFile(runSettings.captures, e, o.rate, "alone");
  // A failed run is stored too, so callers of Alone must look at ok before using its figures.
  b.alone.push_back(Run(e, o, b.work / "run"));
  Note(b.alone.back());
  return b.alone.back();
}

}  // namespace

// A stored failure counts as found and is not tried again.
const Result& AloneOrRun(Bench& b, const Exchange& e) {
  const Result* found = Alone(b, e);
  return found != nullptr ? *found : RunAlone(b, e);
}

void Throttled(Bench& b, Report& rep) {
  Progress("throttled at 19200 bit/s, one exchange at a time");
  rep.Line("## Efficiency at 19200 bit/s, " + Size(b.sizes.throttledFast) + ", each exchange alone");
  rep.Line();
  std::vector<Row> rows;
  // RunAlone measures afresh even if a result is stored, and leaves the new one in b.alone for
  // later phases.
  for (const Exchange* e : Exchanges(b.match)) rows.push_back(ThrottledRow(RunAlone(b, *e)));
  rep.Table(kThrottledHeader, rows);
}

}  // namespace zvbench
