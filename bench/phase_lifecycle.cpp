// bench/phase_lifecycle.cpp: the agent's life around its transfers: asleep while idle, quiet on a
// port whose far side has gone, and many agents on one machine, idle or transferring at once.
//
// Targets: an idle agent wakes at most once a second and uses under 0.05 % of a core; so does one
// whose port is hung up (the far side of its pty closed, as when a USB adapter is unplugged),
// measured beside a live idle one over the same window; 64 idle agents together stay within 64
// times that; and 32 agents transferring at 19200 bit/s at once each keep at least 99 % of the
// efficiency the same exchange has alone. One agent per port is how a lab host drives a rack of
// boards, so what an idle agent costs is multiplied by the rack.
#include <memory>

#include "bench/phase.h"

namespace zvbench {
namespace {

using zvtest::EndKind;
using zvtest::NullModem;
using zvtest::Side;

constexpr double kMaxWakeups = 1.0;  // a second, for one agent
constexpr double kMaxCpu = 0.0005;   // a share of one core, for one agent
constexpr size_t kManyIdle = 64;
constexpr size_t kManyTransferring = 32;
constexpr double kMinOfAlone = 0.99;  // the efficiency together over the efficiency alone
// Between an agent's banner (or its port's hang-up) and the window: start-up stays outside.
constexpr std::chrono::seconds kSettle{1};

// An agent in its command loop on a null modem of its own, nothing asked of it.
struct Sleeper {
  NullModem modem{EndKind::Pty, EndKind::Socket};
  Agent agent;
  explicit Sleeper(const fs::path& dir)
      : agent({"COM1", "19200", "-tandem"}, {{"ZOVEVERU_COM1", modem.SlavePath(Side::A)}},
              runSettings.agent, dir.string()) {}
  bool Ready() const { return agent.WaitForOutput("READY\n\n", std::chrono::seconds(30)); }
};

// The targets met and checked, for the section's last line.
struct Tally {
  int met = 0;
  int checked = 0;
  std::string Verdict(bool ok) {
    ++checked;
    met += ok ? 1 : 0;
    return ok ? "pass" : "FAIL";
  }
};

Row QuietRow(const std::string& what, const Quiet& q, size_t agents, Tally& tally) {
  double maxWakeups = kMaxWakeups * static_cast<double>(agents);
  double maxCpu = kMaxCpu * static_cast<double>(agents);
  std::string wakeupTarget = "≤ " + Fixed(maxWakeups, 0);
  std::string cpuTarget = "< " + Percent(maxCpu, 2);
  if (q.wakeups < 0 || q.cpu < 0) {
    Progress(what + ": FAILED: no banner, or an agent ended before the window did");
    return {what, "failed", wakeupTarget, "failed", cpuTarget, tally.Verdict(false)};
  }
  Progress(what + ": " + Fixed(q.wakeups, 1) + " wake-ups a second, " + Percent(q.cpu, 3));
  return {what,      Fixed(q.wakeups, 1), wakeupTarget, Percent(q.cpu, 3),
          cpuTarget, tally.Verdict(q.wakeups <= maxWakeups && q.cpu < maxCpu)};
}

// What the processes did over the window, and nothing for one that ended meanwhile.
std::vector<Quiet> Window(const std::vector<Sleeper*>& sleepers, int seconds) {
  std::vector<const zvtest::ChildProcess*> processes;
  for (const Sleeper* s : sleepers) processes.push_back(&s->agent);
  std::vector<Quiet> quiet = SampleQuiet(processes, seconds);
  for (size_t i = 0; i < sleepers.size(); ++i)
    if (!sleepers[i]->agent.Alive()) quiet[i] = Quiet{};
  return quiet;
}

void Sleepers(Bench& b, Report& rep, Tally& tally) {
  const int seconds = b.sizes.idleSeconds;
  const std::string many = std::to_string(kManyIdle) + " idle agents together";
  const char* alone = "agent idle in its command loop";
  const char* live = "agent idle, beside the hung-up one";
  const char* hung = "agent on a hung-up port (the far side of its pty closed)";
  rep.Line("## Lifecycle: idle agents and a hung-up port, " + std::to_string(seconds) +
           " s windows, 19200 bit/s");
  rep.Line();
  rep.Line(std::string(kQuietDefinition) + " Each window starts a second after the agents' "
           "banners (and the hang-up), so their start-up is outside it. Targets: at most 1 "
           "wake-up a second and under 0.05 % of a core for each agent.");
  rep.Line();
  if (runSettings.list) {
    for (const std::string& what : {std::string(alone), std::string(live) + " | together",
                                    std::string(hung) + " | together", many})
      std::printf("  %s | 19200 | %d s\n", what.c_str(), seconds);
    return;
  }
  std::vector<Row> rows;
  fs::path dir = b.work / "lifecycle";
  fs::create_directories(dir);
  Quiet liveQuiet;
  Quiet hungQuiet;
  try {
    {
      Sleeper one(dir);
      Quiet q;
      if (one.Ready()) {
        std::this_thread::sleep_for(kSettle);
        q = Window({&one}, seconds)[0];
      }
      rows.push_back(QuietRow(alone, q, 1, tally));
    }
    {
      Sleeper a(dir);
      Sleeper z(dir);
      if (a.Ready() && z.Ready()) {
        z.modem.HangUp(Side::A);
        std::this_thread::sleep_for(kSettle);
        std::vector<Quiet> q = Window({&a, &z}, seconds);
        liveQuiet = q[0];
        hungQuiet = q[1];
      }
      rows.push_back(QuietRow(live, liveQuiet, 1, tally));
      rows.push_back(QuietRow(hung, hungQuiet, 1, tally));
    }
    {
      std::vector<std::unique_ptr<Sleeper>> owned;
      std::vector<Sleeper*> all;
      bool ready = true;
      for (size_t i = 0; i < kManyIdle; ++i) {
        owned.push_back(std::make_unique<Sleeper>(dir));
        all.push_back(owned.back().get());
      }
      for (Sleeper* s : all) ready = s->Ready() && ready;
      Quiet total;
      if (ready) {
        std::this_thread::sleep_for(kSettle);
        total = {0, 0};
        for (const Quiet& q : Window(all, seconds)) {
          if (q.wakeups < 0 || q.cpu < 0 || total.cpu < 0) {
            total = Quiet{};
            continue;
          }
          total.wakeups += q.wakeups;
          total.cpu += q.cpu;
        }
      }
      rows.push_back(QuietRow(many, total, kManyIdle, tally));
    }
  } catch (const std::exception& e) {
    rows.push_back({std::string("failed: ") + e.what(), "", "", "", "", tally.Verdict(false)});
  }
  rep.Table({"state", "wake-ups a second", "target", "CPU share of one core", "target",
             "verdict"},
            rows);
  if (liveQuiet.wakeups >= 0 && hungQuiet.wakeups >= 0) {
    rep.Line("On the hung-up port the agent woke " + Fixed(hungQuiet.wakeups, 1) +
             " times a second, against " + Fixed(liveQuiet.wakeups, 1) +
             " on the live port beside it over the same window.");
    rep.Line();
  }
}

void ManyTransferring(Bench& b, Report& rep, Tally& tally) {
  std::span<const Exchange> agent = AgentExchanges();
  // Each alone first, where the throttled phase did not run it, so the batch is set beside the
  // figures of this run.
  for (const Exchange& e : agent) AloneOrRun(b, e);
  std::vector<const Exchange*> mix;
  for (size_t i = 0; i < kManyTransferring; ++i) mix.push_back(&agent[i % agent.size()]);
  Progress(std::to_string(kManyTransferring) + " agents at 19200 bit/s at once");
  Together together = RunTogether(mix, 19200, b.sizes.throttledFast, b.work, "lifecycle");
  rep.Line("## Lifecycle: " + std::to_string(kManyTransferring) + " agents at once, 19200 bit/s, " +
           Size(b.sizes.throttledFast) + " each, " + std::to_string(kManyTransferring) +
           " null modems");
  rep.Line();
  rep.Line("Each agent's efficiency together against the same exchange alone at 19200 bit/s (the "
           "throttled phase's figure, or one run here where that phase did not run it). Target: "
           "at least " + Percent(kMinOfAlone) + " of it.");
  rep.Line();
  std::vector<Row> rows;
  double cpu = 0;
  const std::string target = "≥ " + Percent(kMinOfAlone);
  for (const Result& r : together.results) {
    Note(r);
    const Result& solo = *Alone(b, *r.exchange);
    cpu += r.Agent().Cpu();
    bool measured = r.ok && solo.ok && solo.efficiency > 0;
    double ofAlone = measured ? r.efficiency / solo.efficiency : 0;
    rows.push_back({r.exchange->name, Eff(r), Eff(solo), measured ? Percent(ofAlone) : "-", target,
                    tally.Verdict(measured && ofAlone >= kMinOfAlone)});
  }
  rep.Table({"exchange", "efficiency together", "alone", "of alone", "target", "verdict"}, rows);
  rep.Line("All " + std::to_string(kManyTransferring) + " agents together: " + Fixed(cpu, 3) +
           " CPU s in " + Fixed(together.wall, 2) + " s wall = " +
           Percent(cpu / together.wall) + " of one core.");
  rep.Line();
}

}  // namespace

void Lifecycle(Bench& b, Report& rep) {
  Progress("lifecycle: idle wake-ups, a hung-up port, " + std::to_string(kManyIdle) +
           " idle agents, " + std::to_string(kManyTransferring) + " transferring at once");
  Tally tally;
  Sleepers(b, rep, tally);
  ManyTransferring(b, rep, tally);
  rep.Line("Lifecycle targets met: " + std::to_string(tally.met) + " of " +
           std::to_string(tally.checked) + ".");
  rep.Line();
}

}  // namespace zvbench
