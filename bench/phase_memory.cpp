// bench/phase_memory.cpp: the agent's resident size after a YMODEM upload and download of a small
// and a large file on the unthrottled line: memory must not grow with the file.
#include "bench/phase.h"

namespace zvbench {

void Memory(Bench& b, Report& rep) {
  Progress("memory");
  rep.Line("## Resident size just before the agent is killed, unthrottled line");
  rep.Line();
  rep.Line(kMemoryDefinition);
  rep.Line();
  const size_t sizes[] = {b.sizes.memorySmall, b.sizes.memoryLarge};
  std::vector<Row> rows;
  for (Kind kind : {Kind::AgentSends, Kind::AgentReceives}) {
    const Exchange& e = AgentExchange(kind, 'Y');
    Row peaks;
    Row anonymous;
    for (size_t size : sizes) {
      RunOptions o;
      o.size = size;
      o.readLine = false;
      Result r = Run(e, o, b.work / "run");
      std::string peak = std::to_string(r.agentPeakKiB) + " KiB";
      std::string anon = std::to_string(r.agentAnonKiB) + " KiB";
      Progress(std::string(e.name) + " " + Size(size) + ": " +
               (r.ok ? "peak " + peak + ", anonymous " + anon : "FAILED: " + r.error));
      peaks.push_back(r.ok ? peak : "failed");
      anonymous.push_back(r.ok ? anon : "failed");
    }
    Row row{e.name};
    row.insert(row.end(), peaks.begin(), peaks.end());
    row.insert(row.end(), anonymous.begin(), anonymous.end());
    rows.push_back(row);
  }
  rep.Table({"exchange", "peak, " + Size(sizes[0]), "peak, " + Size(sizes[1]),
             "anonymous, " + Size(sizes[0]), "anonymous, " + Size(sizes[1])},
            rows);
  rep.Line(kMaxRssNote);
  rep.Line();
}

}  // namespace zvbench
