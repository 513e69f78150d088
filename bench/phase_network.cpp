// bench/phase_network.cpp: the agent on a network port (rfc2217:// through ser2net serving the
// null modem's pty) beside the same exchange on the local pty: efficiency and the agent's CPU per
// MiB at 19200 and 115200 bit/s, and the idle agent's wake-ups on a network port.
#include <algorithm>

#include "bench/phase.h"

namespace zvbench {

using zvtest::EndKind;
using zvtest::NullModem;
using zvtest::Side;

namespace {

// Result is in seconds of CPU per MiB of payload, which Ms() turns into milliseconds: 0.5 s over 4
// MiB gives 0.125, shown as 125. The CPU covers the agent's whole life, so a small payload spreads
// the start-up cost over fewer bytes and raises the figure.
double CpuPerMiB(const Result& r) {
  return r.Agent().Cpu() / (static_cast<double>(r.size) / (1 << 20));
}

}  // namespace

void Network(Bench& b, Report& rep) {
  Progress("a network port through ser2net, beside the local pty");
  rep.Line("## A network port (rfc2217:// through ser2net on loopback), beside the local pty");
  rep.Line();
  std::vector<Row> rows;
  for (uint32_t rate : {19200u, 115200u}) {
    RunOptions o;
    o.rate = rate;
    // Four times the bytes on a line six times as fast, so the 115200 run still lasts about two
    // thirds as long as the 19200 one.
    o.size = rate == 19200 ? b.sizes.throttledFast : 4 * b.sizes.throttledFast;
    for (const Exchange& e : AgentExchanges()) {
      const std::vector<const Exchange*> picked = Exchanges(b.match);
      // Compares addresses, not names: this works only while both lists point into the same
      // exchange table.
      if (std::find(picked.begin(), picked.end(), &e) == picked.end()) continue;
      RunOptions local = o;
      RunOptions network = o;
      network.network = true;
      // Both runs use the same directory, which is emptied at the start of each, so they must stay
      // one after the other.
      Result l = Run(e, local, b.work / "run");
      Note(l);
      Result n = Run(e, network, b.work / "run");
      Note(n);
      // Under --list, Run() returns with ok false, so without this check each listed exchange
      // would become a failure row.
      if (runSettings.list) continue;
      if (!l.ok || !n.ok) {
        rows.push_back({e.name, std::to_string(rate), "failed: " + (l.ok ? n.error : l.error), "",
                        "", "", "", ""});
        continue;
      }
      // Points are the plain difference of the two shares: 0.98 against 0.97 is 1.00, and a
      // negative value means the network run did better.
      rows.push_back({e.name, std::to_string(rate), Percent(l.efficiency), Percent(n.efficiency),
                      Fixed(100 * (l.efficiency - n.efficiency), 2) + " points", Ms(CpuPerMiB(l)),
                      Ms(CpuPerMiB(n)), Fixed(CpuPerMiB(n) / CpuPerMiB(l), 2)});
    }
  }
  rep.Table({"exchange", "bit/s", "efficiency, pty", "efficiency, network", "network behind by",
             "agent CPU ms/MiB, pty", "agent CPU ms/MiB, network", "network / pty"},
            rows);
  rep.Line();
  rep.Line(
      "The agent's port text says 19200 at either rate: the null modem paces the line, and "
      "the rate only sizes the agent's waits. The agent's CPU is its own; ser2net's is not "
      "counted. Targets: efficiency within 1 point of the pty's, CPU per MiB at most 1.2 "
      "times.");
  rep.Line();

  const int seconds = b.sizes.idleSeconds;
  if (runSettings.list) {
    std::printf("  agent idle on rfc2217:// through ser2net | %d s\n", seconds);
    return;
  }
  NullModem modem(EndKind::Pty, EndKind::Socket);
  fs::create_directories(b.work / "idle-net");
  // Declared between modem and agent because it opens the modem's pty and the agent needs its URL;
  // destruction then runs agent first, modem last.
  zvtest::Ser2net server(modem.SlavePath(Side::A), true, (b.work / "idle-net").string());
  Agent agent({"COM1", "19200", "-tandem"}, {{"ZOVEVERU_COM1", server.Url()}}, runSettings.agent,
              (b.work / "idle-net").string());
  std::string wakeups = "failed";
  std::string cpu = "failed";
  if (agent.WaitForOutput("READY\n\n", std::chrono::seconds(30))) {
    Quiet q = SampleQuiet({&agent}, seconds)[0];
    wakeups = Fixed(q.wakeups, 1);
    cpu = Percent(q.cpu, 2);
  }
  Progress("agent idle on a network port: " + wakeups + " wake-ups/s");
  rep.Table({"state", "wake-ups a second", "CPU share of one core"},
            {{"agent idle in its command loop on rfc2217://", wakeups, cpu}});
  rep.Line();
  rep.Line(kQuietDefinition);
}

}  // namespace zvbench
