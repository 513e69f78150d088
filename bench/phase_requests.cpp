// bench/phase_requests.cpp: how long a request takes from the host's write to the far end, against
// the line's own time for its bytes. What the agent adds to the line's time is what a receiver
// started by that text sees of the agent.
#include "bench/phase.h"

namespace zvbench {

using zvtest::Dir;
using zvtest::EndKind;
using zvtest::NullModem;
using zvtest::Side;

namespace {

constexpr uint32_t kRate = 19200;
constexpr int kRounds = 25;

}  // namespace

void Requests(Bench& b, Report& rep) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {{"T x", "x"}, {"a 200-byte T", std::string(200, 'r')}};
  Progress("request to the far end, 19200 bit/s");
  rep.Line("## A request from the host's write to the far end, 19200 bit/s, " +
           std::to_string(kRounds) + " rounds each");
  rep.Line();
  std::vector<Row> rows;
  for (const Case& c : cases) {
    if (runSettings.list) {
      std::printf("  %s | %u | %d rounds\n", c.what, kRate, kRounds);
      continue;
    }
    NullModem modem(EndKind::Pty, EndKind::Socket);
    modem.SetRate(kRate);
    zvtest::TestEnd& far = modem.Use(Side::B);
    fs::create_directories(b.work / "requests");
    Agent agent({"COM1", "19200", "-tandem"}, {{"ZOVEVERU_COM1", modem.SlavePath(Side::A)}},
                runSettings.agent, (b.work / "requests").string());
    std::vector<double> took;   // the write to the text's last byte at the far end
    std::vector<double> toLine;  // the write to the text's first byte on the line
    bool ok = agent.WaitForOutput("READY\n\n", std::chrono::seconds(30));
    for (int round = 0; ok && round < kRounds; ++round) {
      size_t before = modem.Delivered(Dir::AtoB).size();
      Clock::time_point written = Clock::now();
      ok = agent.Send("T " + c.text + "\x04") &&
           modem.WaitDelivered(Dir::AtoB, before + c.text.size());
      if (ok) {
        took.push_back(Since(written, modem.Delivered(Dir::AtoB).back().at));
        toLine.push_back(Since(written, modem.Sent(Dir::AtoB)[before].at));
      }
      far.Take();
      // A pause between rounds, so that each request meets an idle agent, asleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double bitTime = 10.0 / kRate;
    double line = static_cast<double>(c.text.size()) * bitTime;
    // What the line itself would take to carry the request to the agent.
    double request = static_cast<double>(c.text.size() + 3) * bitTime;
    if (!ok || took.empty()) {
      Progress(std::string(c.what) + ": failed");
      rows.push_back({c.what, "failed", "", "", "", "", ""});
      continue;
    }
    double share = Quantile(toLine, 0.95);
    Progress(std::string(c.what) + ": median " + Ms(Quantile(took, 0.5)) + " ms, line " +
             Ms(line) + " ms, agent " + Ms(Quantile(toLine, 0.5)) + " ms");
    rows.push_back({c.what, Ms(line), Ms(Quantile(took, 0.5)), Ms(Quantile(took, 0.95)),
                    Ms(Quantile(toLine, 0.5)) + " / " + Ms(share), Ms(request),
                    share <= request ? "pass" : "FAIL"});
  }
  rep.Table({"request", "line's own time ms", "to the far end ms (median)", "p95 ms",
             "agent's share ms (median / p95)", "the request on the line ms",
             "target: share (p95) <= request on the line"},
            rows);
  rep.Line("From the request written to the agent's standard input to its text's last byte handed "
           "to the far end. The agent's share runs to the first byte of the text on the line: "
           "taking the request, the dispatch and the write. The target: no longer than the line "
           "itself would take to carry the request (its text, \"T \" and 0x04) at 19200 bit/s.");
  rep.Line();
}

}  // namespace zvbench
