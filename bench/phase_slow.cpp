// bench/phase_slow.cpp: efficiency at 2400 bit/s, every exchange at once, and one of them again
// alone as the check that running together changed nothing. At 2400 an exchange waits on the
// line, not the CPU, which is why the phase may run them together.
#include "bench/phase.h"

namespace zvbench {

void Slow(Bench& b, Report& rep) {
  Progress("throttled at 2400 bit/s, all exchanges at once");
  std::vector<const Exchange*> exchanges = Exchanges();
  Together together = RunTogether(exchanges, 2400, b.sizes.throttledSlow, b.work, "together");
  const Exchange& first = *exchanges.front();
  RunOptions o;
  o.rate = 2400;
  o.size = b.sizes.throttledSlow;
  o.bursts = BurstsFile(runSettings.captures, first, o.rate, "alone");
  Result control = Run(first, o, b.work / "run");
  rep.Line("## Efficiency at 2400 bit/s, " + Size(b.sizes.throttledSlow) + ", all " +
           std::to_string(exchanges.size()) + " exchanges at once");
  rep.Line();
  std::vector<Row> rows;
  for (const Result& r : together.results) {
    Note(r);
    rows.push_back(ThrottledRow(r));
  }
  Note(control);
  Row row = ThrottledRow(control);
  row[0] += " (alone, control)";
  rows.push_back(row);
  rep.Table(kThrottledHeader, rows);
}

}  // namespace zvbench
