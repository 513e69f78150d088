// bench/run.cpp: one exchange run and measured, and batches of them (see run.h).
#include "bench/run.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <system_error>

#include "bench/pin.h"
#include "testkit/testkit.h"

namespace zvbench {

RunSettings runSettings;

namespace {

using zvtest::EndKind;
using zvtest::NullModem;
using zvtest::Side;

// The agent's option word for a line rate. The unthrottled line runs at 19200 as far as the
// agent knows: the rate sizes its waits, and a pty ignores it. A faster line keeps the word and
// runs at its rate through ZOVEVERU_COM1_RATE, as a board's line does.
std::string RateWord(uint32_t rate) {
  if (rate == 0 || rate >= 19200) return "19200";
  return "BAUD" + std::to_string(rate);
}

zvtest::Env AgentEnv(const std::string& device, uint32_t rate) {
  zvtest::Env env{{"ZOVEVERU_COM1", device}};
  if (rate > 19200) env.emplace_back("ZOVEVERU_COM1_RATE", std::to_string(rate));
  return env;
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code e;
  if (!fs::exists(b, e) || fs::file_size(a, e) != fs::file_size(b, e)) return false;
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  std::istreambuf_iterator<char> end;
  return std::equal(std::istreambuf_iterator<char>(fa), end, std::istreambuf_iterator<char>(fb));
}

// A program's line: a socket end as it is, or a pty end's slave opened afresh (blocking, as a
// program started on a terminal expects) and raw, which lrzsz then sets up as it likes.
struct LineFd {
  int fd = -1;
  int owned = -1;
  LineFd(const NullModem& modem, Side s) {
    if (modem.Kind(s) == EndKind::Socket) {
      fd = modem.PeerFd(s);
      return;
    }
    owned = fd = open(modem.SlavePath(s).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open pty slave");
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
  }
  ~LineFd() {
    if (owned >= 0) close(owned);
  }
  LineFd(const LineFd&) = delete;
  LineFd& operator=(const LineFd&) = delete;
};

// The last few status lines, readable on one line.
std::string Tail(const std::string& out) {
  std::string tail = out.substr(out.size() > 160 ? out.size() - 160 : 0);
  std::string shown;
  for (char ch : tail) {
    if (ch == '\n') shown += " | ";
    else if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) shown += ch;
  }
  return shown;
}

std::chrono::seconds Patience(const RunOptions& o) {
  double seconds = o.rate != 0 ? 3.0 * (static_cast<double>(o.size) * 1.1 + 4096) * 10.0 / o.rate
                               : static_cast<double>(o.size) / 50e3;
  return std::chrono::seconds(60 + static_cast<int64_t>(seconds));
}

// One line of --list: the exchange and everything it runs with.
void List(const Exchange& e, const RunOptions& o) {
  std::string line = std::string("  ") + e.name + " | " +
                     (o.rate != 0 ? std::to_string(o.rate) + " bit/s" : "unthrottled") + " | " +
                     std::to_string(o.size) + " B" + (o.pin ? " | pinned" : "") +
                     (o.network ? " | through ser2net" : "") +
                     (o.readLine ? "" : " | line not read") + (o.beforeStart ? " | together" : "");
  if (!o.bursts.empty()) line += " | " + o.bursts.filename().string();
  std::printf("%s\n", line.c_str());
}

// The clock starts when the sender is started (the request to the agent, or the lrzsz program's
// start); the receiver is started as soon as the sender can take its first byte: at once for
// lrzsz, whose input waits on the line until it reads it, after "Waiting for remote" for the
// agent, which flushes its input first. It stops at the last byte on the line.
Result RunOnce(const Exchange& c, const RunOptions& o, const fs::path& dir) {
  Result r;
  r.exchange = &c;
  r.rate = o.rate;
  r.size = o.size;
  fs::remove_all(dir);
  fs::create_directories(dir / "send");
  fs::create_directories(dir / "recv");
  fs::path source = dir / "send" / kPayloadName;
  WritePayload(source, o.size, o.size + static_cast<uint64_t>(c.protocol));

  BenchPin benchPin(o.pin);
  bool pair = c.kind == Kind::LrzszPair;
  // End A is the agent's place: a pty, where the agent runs, or the lrzsz program that takes its
  // place and role. The place matters: rx on end B turned a block round in 27 µs, on end A in
  // 33 µs like the agent, so a program compared with the agent sits on the same end.
  NullModem modem(!pair || c.pty != PtyEnd::None ? EndKind::Pty : EndKind::Socket,
                  EndKind::Socket);
  if (o.rate != 0) modem.SetRate(o.rate);
  Side senderSide =
      c.kind == Kind::AgentReceives || c.pty == PtyEnd::Receiver ? Side::B : Side::A;
  Side receiverSide = senderSide == Side::A ? Side::B : Side::A;
  auto pin = [&](pid_t pid, Side s) {
    PinTo(pid, !o.pin ? -1 : s == Side::A ? Cpus().endA : Cpus().endB);
  };
  std::string p(1, c.protocol);
  std::string sendDir = (dir / "send").string();
  std::string recvDir = (dir / "recv").string();
  auto patience = Patience(o);

  std::unique_ptr<zvtest::Ser2net> server;  // before the agent, which goes first
  std::unique_ptr<Agent> agent;
  std::unique_ptr<Peer> peer;
  std::unique_ptr<Peer> second;  // the pair's receiver
  if (c.kind != Kind::LrzszPair) {
    std::string device = modem.SlavePath(Side::A);
    if (o.network) {
      server = std::make_unique<zvtest::Ser2net>(device, true, dir.string());
      device = server->Url();
    }
    agent = std::make_unique<Agent>(std::vector<std::string>{"COM1", RateWord(o.rate), "-tandem"},
                                    AgentEnv(device, o.rate),
                                    runSettings.agent,
                                    c.kind == Kind::AgentSends ? sendDir : recvDir);
    pin(agent->Pid(), Side::A);
    if (!agent->WaitForOutput("READY\n\n", std::chrono::seconds(30))) {
      r.error = "no banner: " + agent->Stderr();
      return r;
    }
  }
  if (o.beforeStart) o.beforeStart();

  Clock::time_point t0 = Clock::now();
  std::string endLine;
  switch (c.kind) {
    case Kind::AgentSends:
      agent->Send("U" + p + " " + kPayloadName + "\x04");
      if (!agent->WaitForOutput("XY send: Waiting for remote", patience)) {
        r.error = "the agent did not start the upload";
        return r;
      }
      peer = std::make_unique<Peer>(modem.PeerFd(Side::B), ReceiverArgv(c.protocol), recvDir);
      pin(peer->Pid(), Side::B);
      endLine = "XY send: END";
      break;
    case Kind::AgentReceives:
      peer = std::make_unique<Peer>(modem.PeerFd(Side::B), SenderArgv(c.protocol), sendDir);
      pin(peer->Pid(), Side::B);
      agent->Send("D" + p + " " + kReceivedName + "\x04");
      endLine = "XY receive: END";
      break;
    case Kind::LrzszPair:
      peer = std::make_unique<Peer>(LineFd(modem, senderSide).fd, SenderArgv(c.protocol), sendDir);
      pin(peer->Pid(), senderSide);
      second = std::make_unique<Peer>(
          LineFd(modem, receiverSide).fd, ReceiverArgv(c.protocol), recvDir,
          c.pty == PtyEnd::Receiver ? zvtest::Env{{"LD_PRELOAD", ZV_KEEP_INPUT}} : zvtest::Env{});
      pin(second->Pid(), receiverSide);
      break;
  }

  auto readLine = [&] {
    if (o.readLine) static_cast<LineFigures&>(r) = ReadLine(modem, senderSide, t0, o.rate, o.size);
    if (!o.bursts.empty()) WriteBursts(modem, senderSide, t0, o.bursts);
  };
  if (agent) {
    bool ended = agent->WaitForOutput(endLine, patience);
    // Standard output also ends when the agent does; it never exits on its own.
    std::optional<int> agentStatus;
    if (!ended) agentStatus = agent->Wait(std::chrono::seconds(1));
    readLine();
    r.agentPeakKiB = agent->StatusKiB("VmHWM:");
    r.agentAnonKiB = agent->StatusKiB("RssAnon:");
    agent->Kill();
    // sb waits for the end-of-batch request the agent never makes; everything else ends.
    if (c.kind == Kind::AgentReceives && c.protocol == 'Y') peer->Kill();
    auto status = peer->Wait(std::chrono::seconds(30));
    if (!status) peer->Kill();
    (c.kind == Kind::AgentSends ? r.sender : r.receiver) = agent->Used();
    (c.kind == Kind::AgentSends ? r.receiver : r.sender) = peer->Used();
    std::string out = agent->Stdout();
    if (!ended && agentStatus)
      r.error = "the agent ended (status " + std::to_string(*agentStatus) + ") before " + endLine;
    else if (!ended)
      r.error = "no " + endLine + " (the agent's last lines: " + Tail(out) + ")";
    else if (out.find("XYERROR") != std::string::npos || out.find("failed") != std::string::npos)
      r.error = "the agent reported a failure";
    else if (c.kind == Kind::AgentSends && status != 0)
      r.error = "the receiver did not finish";
  } else {
    auto s1 = peer->Wait(patience);
    auto s2 = second->Wait(std::chrono::seconds(30));
    if (!s1) peer->Kill();
    if (!s2) second->Kill();
    readLine();
    r.sender = peer->Used();
    r.receiver = second->Used();
    if (s1 != 0 || s2 != 0) r.error = "lrzsz failed: " + peer->Stderr() + second->Stderr();
  }
  if (r.error.empty() && !SameFile(source, dir / "recv" / ReceivedName(c.protocol)))
    r.error = "the received file differs";
  r.ok = r.error.empty();
  if (r.ok) fs::remove_all(dir);
  return r;
}

}  // namespace

// Usage comes from wait4(2) when each process is reaped.
const char kCpuDefinition[] =
    "*CPU*: user + system from wait4(2) of each process, whole life (start-up included); in the "
    "throttled tables as a share of one core over the elapsed time.";
// VmHWM and RssAnon are read in RunOnce, just before the agent is killed.
const char kMemoryDefinition[] =
    "*peak*: VmHWM, everything the agent ever had resident, shared library code included, so it "
    "moves by a few pages with the code paths a run's timing takes. *anonymous*: RssAnon, the "
    "agent's own data: what would grow if memory grew with the file.";
// The children are spawned with vfork semantics, so their ru_maxrss counts the driver's own
// pages from before the exec; VmHWM is the program's alone.
const char kMaxRssNote[] =
    "ru_maxrss is not used: children start by vfork, so it would count the driver's own memory "
    "(the capture of a 64 MiB exchange).";

Result Run(const Exchange& e, const RunOptions& o, const fs::path& dir) {
  Result r;
  r.exchange = &e;
  r.rate = o.rate;
  r.size = o.size;
  if (runSettings.list) {
    List(e, o);
    r.error = "listed, not run";
    return r;
  }
  try {
    return RunOnce(e, o, dir);
  } catch (const std::exception& x) {
    r.error = x.what();
    return r;
  }
}

Together RunTogether(const std::vector<const Exchange*>& exchanges, uint32_t rate, size_t size,
                     const fs::path& dir, const std::string& tag) {
  Together t;
  t.results.resize(exchanges.size());
  auto options = [&](size_t i) {
    RunOptions o;
    o.rate = rate;
    o.size = size;
    o.bursts = BurstsFile(runSettings.captures, *exchanges[i], rate, tag + std::to_string(i));
    return o;
  };
  auto where = [&](size_t i) { return dir / ("together-" + std::to_string(i)); };
  if (runSettings.list) {
    for (size_t i = 0; i < exchanges.size(); ++i) {
      RunOptions o = options(i);
      o.beforeStart = [] {};
      t.results[i] = Run(*exchanges[i], o, where(i));
    }
    t.wall = 1;
    return t;
  }
  std::latch ready(static_cast<std::ptrdiff_t>(exchanges.size()) + 1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < exchanges.size(); ++i) {
    threads.emplace_back([&, i] {
      RunOptions o = options(i);
      bool arrived = false;
      o.beforeStart = [&] {
        arrived = true;
        ready.arrive_and_wait();
      };
      t.results[i] = Run(*exchanges[i], o, where(i));
      // One that failed before its start must not hold the others back.
      if (!arrived) ready.count_down();
    });
  }
  ready.arrive_and_wait();
  Clock::time_point start = Clock::now();
  for (auto& thread : threads) thread.join();
  t.wall = Since(start, Clock::now());
  return t;
}

namespace {

// Context switches of every thread of `pid` so far; -1 if there is no such process.
long long ContextSwitches(pid_t pid) {
  long long total = -1;
  std::error_code e;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", e)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) != 0 &&
          line.rfind("nonvoluntary_ctxt_switches:", 0) != 0)
        continue;
      total = std::max(total, 0LL) + std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return total;
}

struct Sample {
  long long switches;
  double cpu;
  Clock::time_point at;
};

Sample Take(const zvtest::ChildProcess& p) {
  return {ContextSwitches(p.Pid()), p.CpuSoFar(), Clock::now()};
}

}  // namespace

const char kQuietDefinition[] =
    "*wake-ups*: context switches, voluntary and involuntary, of all the process's threads "
    "(/proc/PID/task/*/status) over the window, a second: every time it went to sleep and was "
    "woken, or was put aside; a process asleep until something arrives makes none. *CPU share*: "
    "the process's CPU clock (user + system, all threads) over the same window, as a share of "
    "one core.";

std::vector<Quiet> SampleQuiet(const std::vector<const zvtest::ChildProcess*>& processes,
                               int seconds) {
  std::vector<Sample> before;
  for (const zvtest::ChildProcess* p : processes) before.push_back(Take(*p));
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::vector<Quiet> quiet;
  for (size_t i = 0; i < processes.size(); ++i) {
    Sample after = Take(*processes[i]);
    const Sample& b = before[i];
    double window = Since(b.at, after.at);
    Quiet q;
    if (b.switches >= 0 && after.switches >= 0)
      q.wakeups = static_cast<double>(after.switches - b.switches) / window;
    if (b.cpu >= 0 && after.cpu >= 0) q.cpu = (after.cpu - b.cpu) / window;
    quiet.push_back(q);
  }
  return quiet;
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(q * static_cast<double>(values.size()));
  return values[std::min(values.size() - 1, at)];
}

void WritePayload(const fs::path& path, size_t size, uint64_t seed) {
  std::string data(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data[i] = static_cast<char>(x >> 56);
  }
  if (size > 0 && data.back() == 0x1A) data.back() = 'z';
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

}  // namespace zvbench
