// bench/phase_fast.cpp: cost per MiB on the unthrottled line, pinned, median of several rounds;
// then the agent beside the lrzsz program in its role and place.
#include "bench/phase.h"

#include <cstring>

#include "bench/pin.h"

namespace zvbench {
namespace {

// Rounds are divided by this to give costs per MiB: the quick size, 256 KiB, counts as 0.25, so
// 0.1 s of wall time there is reported as 0.4 s/MiB.
constexpr double kMiB = 1024.0 * 1024.0;

// Takes its vector by value, so the caller's samples stay as they were while the copy is handed on
// to Quantile.
double Median(std::vector<double> v) { return Quantile(std::move(v), 0.5); }

// One exchange's medians over the rounds, per MiB where a cost.
struct Figures {
  // The two turns are times for one reply, not costs, and are never divided by the size.
  double wall = 0, data = 0, senderCpu = 0, receiverCpu = 0, senderTurn = 0, receiverTurn = 0;
  // True only if every round succeeded; otherwise the medians also cover failed rounds and the
  // main table shows "failed" in their place.
  bool ok = false;
};

// The agent and the lrzsz program in the same role and the same place on the line, against the
// same peer.
struct Pairing {
  // The agent and lrzsz texts must equal the exchanges' names exactly: they are looked up by
  // string comparison, and a name that is not found drops the row without a message.
  const char* role;
  const char* agent;
  const char* lrzsz;
  // Chooses whose CPU and turn are compared: the sending end's when true, the receiving end's when
  // false. The peer's own cost stays out of the comparison.
  bool sender;
};
// The last two rows repeat the receiving roles with lrzsz on a socket end, so there the two
// programs do not share the same kind of line end.
const Pairing kPairings[] = {
    {"send XMODEM", "agent UX -> rx -c", "sx (pty) -> rx -c", true},
    {"send XMODEM-1K", "agent U1 -> rx -c", "sx -k (pty) -> rx -c", true},
    {"send YMODEM", "agent UY -> rb", "sb -k (pty) -> rb", true},
    {"receive XMODEM", "sx -> agent DX", "sx -> rx -c (pty)", false},
    {"receive YMODEM", "sb -k -> agent DY", "sb -k -> rb (pty)", false},
    {"receive XMODEM, rx on a socket", "sx -> agent DX", "sx -> rx -c", false},
    {"receive YMODEM, rb on a socket", "sb -k -> agent DY", "sb -k -> rb", false},
};

void WriteIntroduction(const Bench& b, Report& rep) {
  rep.Line("## Cost on the unthrottled line, " + Size(b.sizes.fast) + ", median of " +
           std::to_string(b.sizes.fastRuns) + " rounds, one exchange at a time");
  rep.Line();
  rep.Line("Each round runs every exchange once, so a machine that drifts over the run weighs "
           "on all of them alike.");
  rep.Line();
  const CpuPlan& cpus = Cpus();
  // A negative bench CPU means there is no pinning plan, and the report then has to warn that its
  // CPU figures depend on the scheduler.
  if (cpus.bench >= 0)
    rep.Line("Every exchange runs pinned: the program on end A (the agent, or the lrzsz program "
             "in its place) on CPU " + std::to_string(cpus.endA) + ", the one on end B on CPU " +
             std::to_string(cpus.endB) + ", the bench with its relay on CPU " +
             std::to_string(cpus.bench) + ". Left to the scheduler, where each program landed "
             "moved its CPU time by a fifth from run to run.");
  else
    rep.Line("Fewer than four CPUs: the exchanges are not pinned, and their CPU figures move "
             "with where the scheduler puts each program.");
  rep.Line();
  rep.Line("*data phase*: data block 1 to the ACK of the last data block, which leaves out "
           "the hand-shakes and lrzsz's pauses (rx waits about 1 s before it acknowledges EOT, "
           "rb about 1 s before its first 'C' and again at the end). \"(pty)\" marks the lrzsz "
           "program on a pty end, where the agent sits; every other lrzsz program is on a "
           "socket end. A pty costs each reply the kernel's hand-over between master and "
           "slave: compare sx (pty) with sx. rx and rb flush their terminal after each ACK "
           "and at exit, which on an instant line now and then throws away the start of the "
           "next block or their own last ACK; on a pty they run with their flushes made "
           "no-ops (bench/keep_input.cpp), which also spares them a system call a block.");
  rep.Line();
}

// Round by round, each exchange once a round: a machine that slows down or speeds up over the
// run then weighs on every exchange alike, not on the ones measured in that stretch.
std::vector<Figures> Measure(const Bench& b, const std::vector<const Exchange*>& exchanges) {
  struct Samples {
    std::vector<double> wall, data, scpu, rcpu, sturn, rturn;
    bool ok = true;
  };
  // One entry per exchange, at the same index as in the list passed in; the figures returned keep
  // that order, and Fast relies on it to match them with names.
  std::vector<Samples> samples(exchanges.size());
  for (int run = 0; run < b.sizes.fastRuns; ++run) {
    for (size_t i = 0; i < exchanges.size(); ++i) {
      const Exchange* e = exchanges[i];
      Samples& m = samples[i];
      RunOptions o;
      o.size = b.sizes.fast;
      o.pin = true;
      // The round number is part of the label, fast0 to fast4 in a full run, which tells the
      // rounds of one exchange apart.
      o.bursts = BurstsFile(runSettings.captures, *e, 0, "fast" + std::to_string(run));
      Result r = Run(*e, o, b.work / "run");
      Note(r);
      // Once a round fails this stays false, whatever later rounds do.
      m.ok = m.ok && r.ok;
      double mib = static_cast<double>(r.size) / kMiB;
      m.wall.push_back(r.elapsed / mib);
      m.data.push_back(r.dataPhase / mib);
      m.scpu.push_back(r.sender.Cpu() / mib);
      m.rcpu.push_back(r.receiver.Cpu() / mib);
      // Already a median over the gaps within one run, so the reported turn is a median of
      // medians.
      m.sturn.push_back(r.senderGaps.median);
      m.rturn.push_back(r.receiverGaps.median);
    }
  }
  std::vector<Figures> figures;
  for (const Samples& m : samples)
    figures.push_back({Median(m.wall), Median(m.data), Median(m.scpu), Median(m.rcpu),
                       Median(m.sturn), Median(m.rturn), m.ok});
  return figures;
}

}  // namespace

// Measures everything first, then builds two tables from the same figures: one row per exchange,
// and one per pairing whose two exchanges were both run. Nothing is run again for the second
// table.
void Fast(Bench& b, Report& rep) {
  Progress("unthrottled line, " + Size(b.sizes.fast) + ", one exchange at a time");
  WriteIntroduction(b, rep);
  std::vector<const Exchange*> exchanges = Exchanges(b.match);
  std::vector<Figures> figures = Measure(b, exchanges);

  std::vector<Row> rows;
  for (size_t i = 0; i < exchanges.size(); ++i) {
    const Figures& f = figures[i];
    if (!f.ok) {
      // The empty cells keep a failed row at the header's seven columns.
      rows.push_back({exchanges[i]->name, "failed", "", "", "", "", ""});
      continue;
    }
    rows.push_back({exchanges[i]->name, Fixed(f.wall, 3), Fixed(f.data, 3), Fixed(f.senderCpu, 3),
                    Fixed(f.receiverCpu, 3), Us(f.senderTurn), Us(f.receiverTurn)});
  }
  rep.Table({"exchange", "wall s/MiB", "data phase s/MiB", "sender CPU s/MiB",
             "receiver CPU s/MiB", "sender turn µs (median)", "receiver turn µs (median)"},
            rows);

  // Returns null for an exchange that --match left out. The pointers lead into figures, which must
  // not be resized while they are in use.
  auto find = [&](const char* name) -> const Figures* {
    for (size_t i = 0; i < exchanges.size(); ++i)
      if (std::strcmp(exchanges[i]->name, name) == 0) return &figures[i];
    return nullptr;
  };
  rows.clear();
  for (const Pairing& p : kPairings) {
    // With --match, one half of a pair may not have run, and there is then nothing to set it
    // against.
    if (find(p.agent) == nullptr || find(p.lrzsz) == nullptr) continue;
    const Figures& a = *find(p.agent);
    const Figures& l = *find(p.lrzsz);
    double ac = p.sender ? a.senderCpu : a.receiverCpu;
    double lc = p.sender ? l.senderCpu : l.receiverCpu;
    double at = p.sender ? a.senderTurn : a.receiverTurn;
    double lt = p.sender ? l.senderTurn : l.receiverTurn;
    // The CPU column is relative to lrzsz: 0.030 against 0.024 s/MiB gives 1.25 - 1, a quarter
    // more; a negative share means the agent used less.
    rows.push_back({p.role, p.lrzsz, Fixed(a.data, 3), Fixed(l.data, 3), Fixed(ac, 3),
                    Fixed(lc, 3), Percent(ac / lc - 1), Us(at), Us(lt)});
  }
  rep.Line("The agent beside the lrzsz program in its role and place:");
  rep.Line();
  rep.Table({"role", "lrzsz exchange", "agent data phase s/MiB", "lrzsz data phase s/MiB",
             "agent CPU s/MiB", "lrzsz CPU s/MiB", "agent CPU more by", "agent turn µs",
             "lrzsz turn µs"},
            rows);
}

}  // namespace zvbench
