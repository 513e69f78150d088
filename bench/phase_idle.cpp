// bench/phase_idle.cpp: the agent's CPU share while nothing moves, in its command loop and in the
// two long waits a transfer can sit in, beside rx waiting for a sender.
#include "bench/phase.h"

namespace zvbench {

using zvtest::EndKind;
using zvtest::NullModem;
using zvtest::Side;

// Samples three agent states one after another, then rx as a reference, each for the same number
// of seconds and each on a null modem of its own.
void Idle(Bench& b, Report& rep) {
  const int seconds = b.sizes.idleSeconds;
  Progress("idle cost, " + std::to_string(seconds) + " s each");
  rep.Line("## Idle cost, " + std::to_string(seconds) + " s each, 19200 bit/s, nothing arriving");
  rep.Line();
  std::vector<Row> rows;
  // An empty request or a null waitFor skips that step, which is how the command loop itself is
  // measured.
  auto agentShare = [&](const char* what, const std::string& request, const char* waitFor) {
    if (runSettings.list) {
      std::printf("  %s | 19200 | %d s\n", what, seconds);
      return;
    }
    NullModem modem(EndKind::Pty, EndKind::Socket);
    fs::create_directories(b.work / "idle");
    // Gives the UX request a file to send; the agent is started in this directory and so finds it
    // by its bare name.
    WritePayload(b.work / "idle" / kPayloadName, 1024, 1);
    Agent agent({"COM1", "19200", "-tandem"}, {{"ZOVEVERU_COM1", modem.SlavePath(Side::A)}},
                runSettings.agent, (b.work / "idle").string());
    // Stays "failed" if the banner, the request or the awaited message does not come through. The
    // chain below stops at the first failure, so the CPU window opens only once the agent has
    // reached the state named.
    std::string share = "failed";
    if (agent.WaitForOutput("READY\n\n", std::chrono::seconds(30)) &&
        (request.empty() || agent.Send(request)) &&
        (waitFor == nullptr || agent.WaitForOutput(waitFor, std::chrono::seconds(30))))
      share = Percent(CpuShare(agent, seconds));
    Progress(std::string(what) + ": " + share);
    rows.push_back({what, share});
  };
  agentShare("agent idle in its command loop", "", nullptr);
  agentShare("agent in a download's long wait (DX, no sender)", "DX idle.bin\x04",
             "XY receive: Waiting for remote");
  agentShare("agent waiting for a receiver's start (UX, no receiver)",
             std::string("UX ") + kPayloadName + "\x04", "XY send: Waiting for remote");
  if (runSettings.list) {
    std::printf("  reference: rx -c waiting for a sender | %d s\n", seconds);
  } else {
    NullModem modem(EndKind::Socket, EndKind::Socket);
    // Runs in the directory the agent cases created, so it has to come after them. No banner is
    // awaited here: sampling begins right after the start.
    Peer rx(modem.PeerFd(Side::A), ReceiverArgv('X'), (b.work / "idle").string());
    std::string share = Percent(CpuShare(rx, seconds));
    Progress("rx -c waiting for a sender: " + share);
    rows.push_back({"reference: rx -c waiting for a sender", share});
  }
  rep.Table({"state", "CPU share of one core"}, rows);
}

}  // namespace zvbench
