// bench/phase_scale.cpp: eight agents at 19200 bit/s at once, set beside the same exchanges alone.
// Throttled exchanges wait on the line, not the CPU; this shows what running together changes.
#include "bench/phase.h"

#include <algorithm>

namespace zvbench {

void Scale(Bench& b, Report& rep) {
  Progress("eight agents at 19200 bit/s at once");
  std::span<const Exchange> agent = AgentExchanges();
  // Five pairings fill eight lines: entries 0, 2 and 4 run twice, 1 and 3 once. The indexing needs
  // AgentExchanges() to hold at least five.
  const std::vector<const Exchange*> mix = {&agent[0], &agent[1], &agent[2], &agent[3],
                                            &agent[4], &agent[0], &agent[2], &agent[4]};
  Together together = RunTogether(mix, 19200, b.sizes.throttledFast, b.work, "scale");
  rep.Line("## Eight agents at once, 19200 bit/s, " + Size(b.sizes.throttledFast) +
           " each, eight null modems");
  rep.Line();
  std::vector<Row> rows;
  double cpu = 0;
  for (const Result& r : together.results) {
    Note(r);
    // A lookup only: an exchange that has not run alone before this phase is not run now, and its
    // "alone" cells show "-". Both runs of a repeated exchange are set beside the same solo
    // result.
    const Result* solo = Alone(b, *r.exchange);
    cpu += r.Agent().Cpu();
    // The floor of 1e-9 keeps an elapsed time of zero from dividing by zero. 0.5 CPU s over 20 s
    // elapsed shows as "2.5 %".
    rows.push_back({r.exchange->name, Eff(r), solo != nullptr ? Eff(*solo) : "-",
                    r.ok ? Fixed(r.elapsed, 2) : "-",
                    Percent(r.Agent().Cpu() / std::max(r.elapsed, 1e-9)),
                    solo != nullptr && solo->ok
                        ? Percent(solo->Agent().Cpu() / std::max(solo->elapsed, 1e-9))
                        : "-"});
  }
  rep.Table({"exchange", "efficiency together", "alone", "elapsed s", "agent CPU share", "alone"},
            rows);
  rep.Line("All eight agents together: " + Fixed(cpu, 3) + " CPU s in " +
           Fixed(together.wall, 2) + " s wall = " + Percent(cpu / together.wall) +
           " of one core.");
  rep.Line();
}

}  // namespace zvbench
