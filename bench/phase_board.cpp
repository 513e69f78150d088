// bench/phase_board.cpp: a board's rate, 115200 bit/s, which the agent's line runs at through
// ZOVEVERU_COM1_RATE (its own words stop at 19200): each exchange alone, as the 19200 phase runs
// them; and the time of one YMODEM upload of a board-sized file at 19200 and at 115200, the
// figures doc/boards.md's minutes come from.
#include "bench/phase.h"

namespace zvbench {

namespace {

constexpr uint32_t kBoardRate = 115200;

}  // namespace

void Board(Bench& b, Report& rep) {
  Progress("throttled at 115200 bit/s through the line rate, one exchange at a time");
  rep.Line("## Efficiency at 115200 bit/s (ZOVEVERU_COM1_RATE), " + Size(b.sizes.board) +
           ", each exchange alone");
  rep.Line();
  std::vector<Row> rows;
  for (const Exchange* e : Exchanges(b.match)) {
    RunOptions o;
    o.rate = kBoardRate;
    o.size = b.sizes.board;
    o.bursts = BurstsFile(runSettings.captures, *e, o.rate, "board");
    Result r = Run(*e, o, b.work / "run");
    Note(r);
    rows.push_back(ThrottledRow(r));
  }
  rep.Table(kThrottledHeader, rows);

  const Exchange* upload = nullptr;
  for (const Exchange* e : Exchanges("agent UY"))
    if (upload == nullptr) upload = e;
  if (upload == nullptr) return;
  Progress("one YMODEM upload of " + Size(b.sizes.boardFile) + " at 19200 and 115200 bit/s");
  rep.Line("## A " + Size(b.sizes.boardFile) + " YMODEM upload (" + upload->name +
           "), line-paced");
  rep.Line();
  std::vector<Row> times;
  for (uint32_t rate : {19200u, kBoardRate}) {
    RunOptions o;
    o.rate = rate;
    o.size = b.sizes.boardFile;
    Result r = Run(*upload, o, b.work / "run");
    Note(r);
    if (!r.ok) {
      times.push_back({std::to_string(rate), "failed: " + r.error, "", "", ""});
      continue;
    }
    double perMiB = r.elapsed * static_cast<double>(1 << 20) / static_cast<double>(o.size);
    times.push_back({std::to_string(rate), Fixed(r.elapsed, 1), Fixed(r.elapsed / 60, 2),
                     Percent(r.efficiency / r.ceiling), Fixed(8 * perMiB / 60, 1)});
  }
  rep.Table({"bit/s", "elapsed s", "minutes", "of ceiling", "8 MiB, minutes (from this)"}, times);
}

}  // namespace zvbench
