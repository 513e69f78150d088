// bench/bench.cpp: zv-bench, the agent measured against lrzsz, and lrzsz against itself, over the
// test suite's null modem.
//
//   zv-bench [--quick] [--only PHASE,...] [--match TEXT,...] [--agent BINARY] [--label TEXT]
//            [--out FILE] [--captures DIR] [--list]
//
// --label goes into the report's header (the script puts the source's version there). --list
// runs nothing: it prints, phase by phase, every exchange the other options would run, in order,
// with what it would run with.
//
// Phases, in the order they run: throttled (efficiency at 19200 bit/s, each exchange alone),
// scale (eight agents at 19200 at once), slow (efficiency at 2400, all exchanges at once),
// fast (cost per MiB on the unthrottled line), idle (CPU share while nothing moves), memory
// (peak resident size). Throttled exchanges wait on the line, not the CPU, which is why the
// 2400 phase may run its exchanges together; the scale phase, set beside the alone figures,
// shows what running together changes. Phases that measure CPU run alone.
//
// The agent is the zoveveru binary of this build, with COM1 on a pty end of the null modem; lrzsz
// runs on a socket end, and on the fast line also on a pty end in the agent's place. The report
// goes to standard output and, as Markdown, to --out.
#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/fixture/nullmodem.h"
#include "tests/fixture/process.h"

namespace {

namespace fs = std::filesystem;
// An agent started from a thread ends with that thread (PR_SET_PDEATHSIG), so each run starts
// and kills its agent on the thread that measures it.
using Agent = zvtest::AgentProcess;
using Peer = zvtest::PeerProcess;
using zvtest::Clock;
using zvtest::Usage;
using zvtest::Dir;
using zvtest::EndKind;
using zvtest::NullModem;
using zvtest::Side;
using Event = NullModem::Event;

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr double kMiB = 1024.0 * 1024.0;
const char kPayloadName[] = "payload.bin";
const char kReceivedName[] = "received.bin";
// --agent: another zoveveru to measure (a build to compare); this build's by default.
std::string agentBinary = zvtest::AgentBinary();
// --list: each exchange is printed where it would run, and nothing runs.
bool listing = false;

enum class Kind { AgentSends, AgentReceives, LrzszPair };

// Where an lrzsz pair sits on a pty end, as the agent does, rather than a socket end. A pty adds
// the kernel's hand-over between master and slave to every reply, so a pair placed like the agent
// is the fair reference for the agent's own turns on a fast line.
enum class PtyEnd { None, Sender, Receiver };

struct Config {
  const char* name;
  Kind kind;
  char protocol;  // the agent's letter, or the lrzsz pair's equivalent
  PtyEnd pty = PtyEnd::None;
};

// The agent's five exchanges, then lrzsz against itself with the same framing: CRC-16 XMODEM
// (rx -c, since rx asks for checksums by default), XMODEM-1K, and YMODEM with 1 KiB blocks
// (sb -k; plain sb sends 128-byte blocks, unlike the agent).
const Config kConfigs[] = {
    {"agent UX -> rx -c", Kind::AgentSends, 'X'},
    {"agent U1 -> rx -c", Kind::AgentSends, '1'},
    {"agent UY -> rb", Kind::AgentSends, 'Y'},
    {"sx -> agent DX", Kind::AgentReceives, 'X'},
    {"sb -k -> agent DY", Kind::AgentReceives, 'Y'},
    {"sx -> rx -c", Kind::LrzszPair, 'X'},
    {"sx -k -> rx -c", Kind::LrzszPair, '1'},
    {"sb -k -> rb", Kind::LrzszPair, 'Y'},
};
// The pairs again with the sender, or the receiver, on a pty end in the agent's place: the
// reference that shares the agent's fixture, on the throttled lines as on the fast one. rx and rb
// flush their terminal after every ACK and at exit, which on an instant line now and then throws
// away the start of the next block, or their own last ACK (on a socket a flush does nothing); on a
// pty they run with zv-keep-input preloaded, which makes their flushes no-ops.
const Config kPtyPairs[] = {
    {"sx (pty) -> rx -c", Kind::LrzszPair, 'X', PtyEnd::Sender},
    {"sx -k (pty) -> rx -c", Kind::LrzszPair, '1', PtyEnd::Sender},
    {"sb -k (pty) -> rb", Kind::LrzszPair, 'Y', PtyEnd::Sender},
    {"sx -> rx -c (pty)", Kind::LrzszPair, 'X', PtyEnd::Receiver},
    {"sb -k -> rb (pty)", Kind::LrzszPair, 'Y', PtyEnd::Receiver},
};

std::vector<std::string> SenderArgv(char protocol) {
  if (protocol == 'X') return {"sx", "-q", kPayloadName};
  if (protocol == '1') return {"sx", "-k", "-q", kPayloadName};
  return {"sb", "-k", "-q", kPayloadName};
}
std::vector<std::string> ReceiverArgv(char protocol) {
  if (protocol == 'Y') return {"rb", "-q"};
  return {"rx", "-c", "-q", kReceivedName};
}
// Where the receiver leaves the file: YMODEM takes the sender's name.
const char* ReceivedName(char protocol) { return protocol == 'Y' ? kPayloadName : kReceivedName; }

// The agent's option word for a line rate. The unthrottled line runs at 19200 as far as the
// agent knows: the rate sizes its waits, and a pty ignores it.
std::string RateWord(uint32_t rate) {
  if (rate == 0 || rate == 19200) return "19200";
  return "BAUD" + std::to_string(rate);
}

// ---- Measurements ------------------------------------------------------------------------------

struct Gaps {
  double median = 0;  // seconds
  double p90 = 0;
  double total = 0;
};

Gaps Summarise(std::vector<double> v) {
  Gaps g;
  if (v.empty()) return g;
  std::sort(v.begin(), v.end());
  g.median = v[v.size() / 2];
  g.p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
  g.total = std::accumulate(v.begin(), v.end(), 0.0);
  return g;
}

double Since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

struct Result {
  const Config* config = nullptr;
  uint32_t rate = 0;
  size_t size = 0;
  bool ok = false;
  std::string error;
  double elapsed = 0;  // the request or first start to the last byte on the line, seconds
  double startup = 0;  // the same start to the first byte on the line
  double dataPhase = 0;  // the first byte of data block 1 to the ACK of the last data block
  uint64_t senderBytes = 0;
  uint64_t receiverBytes = 0;
  double efficiency = 0;
  double ceiling = 0;
  Usage sender;
  Usage receiver;
  long agentPeakKiB = -1;
  long agentAnonKiB = -1;
  Gaps senderGaps;    // the peer's ACK delivered -> the sender's next byte
  Gaps receiverGaps;  // the last byte before an ACK delivered -> that ACK taken from the receiver
  const Usage& Agent() const {
    return config->kind == Kind::AgentReceives ? receiver : sender;
  }
};

// Reads the capture: byte counts, the span, and how long each side took to answer.
void ReadLine(const NullModem& modem, Side senderSide, Clock::time_point t0, Result& r) {
  Dir out = zvtest::From(senderSide);
  Dir back = out == Dir::AtoB ? Dir::BtoA : Dir::AtoB;
  std::vector<Event> sentOut = modem.Sent(out);
  std::vector<Event> gotOut = modem.Delivered(out);
  std::vector<Event> sentBack = modem.Sent(back);
  std::vector<Event> gotBack = modem.Delivered(back);
  r.senderBytes = sentOut.size();
  r.receiverBytes = sentBack.size();
  if (sentOut.empty() || sentBack.empty()) return;

  Clock::time_point first = std::min(sentOut.front().at, sentBack.front().at);
  Clock::time_point last = first;
  if (!gotOut.empty()) last = std::max(last, gotOut.back().at);
  if (!gotBack.empty()) last = std::max(last, gotBack.back().at);
  r.startup = Since(t0, first);
  r.elapsed = Since(t0, last);
  r.ceiling = static_cast<double>(r.size) / static_cast<double>(r.senderBytes + r.receiverBytes);
  if (r.rate != 0 && r.elapsed > 0)
    r.efficiency = static_cast<double>(r.size) / (r.elapsed * r.rate / 10.0);

  // The data phase, found in the sender's framing (CRC-16 throughout): it begins with the first
  // block numbered other than 0 (YMODEM's block 0 comes first) and ends with the ACK delivered
  // just before the first EOT.
  std::optional<Clock::time_point> dataStart;
  std::optional<Clock::time_point> firstEot;
  for (size_t i = 0; i < sentOut.size() && !firstEot;) {
    uint8_t b = sentOut[i].byte;
    if (b == kSoh || b == kStx) {
      if (!dataStart && i + 1 < sentOut.size() && sentOut[i + 1].byte != 0)
        dataStart = sentOut[i].at;
      i += b == kSoh ? 133 : 1029;
      continue;
    }
    if (b == kEot) firstEot = sentOut[i].at;
    ++i;
  }
  if (dataStart && firstEot) {
    for (auto it = gotBack.rbegin(); it != gotBack.rend(); ++it) {
      if (it->byte == kAck && it->at <= *firstEot) {
        r.dataPhase = Since(*dataStart, it->at);
        break;
      }
    }
  }

  std::vector<double> senderGaps;
  std::vector<double> receiverGaps;
  // The receiver's turn: from the last byte it was given to the ACK it sent, provided nothing
  // else of its own went out in between.
  for (size_t j = 0; j < sentBack.size(); ++j) {
    if (sentBack[j].byte != kAck) continue;
    auto it = std::upper_bound(gotOut.begin(), gotOut.end(), sentBack[j].at,
                               [](Clock::time_point t, const Event& e) { return t < e.at; });
    if (it == gotOut.begin()) continue;
    const Event& given = *std::prev(it);
    if (j > 0 && sentBack[j - 1].at >= given.at) continue;
    receiverGaps.push_back(Since(given.at, sentBack[j].at));
  }
  // The sender's turn: from an ACK given to it to its next byte, provided the receiver said
  // nothing more in between (YMODEM's 'C' after block 0 is the receiver's turn, not the sender's).
  for (size_t i = 0; i < gotBack.size(); ++i) {
    if (gotBack[i].byte != kAck) continue;
    auto it = std::lower_bound(sentOut.begin(), sentOut.end(), gotBack[i].at,
                               [](const Event& e, Clock::time_point t) { return e.at < t; });
    if (it == sentOut.end()) continue;
    if (i + 1 < gotBack.size() && gotBack[i + 1].at <= it->at) continue;
    senderGaps.push_back(Since(gotBack[i].at, it->at));
  }
  r.senderGaps = Summarise(std::move(senderGaps));
  r.receiverGaps = Summarise(std::move(receiverGaps));
}

// The capture as bursts, one line each: when the relay took a burst's first and last byte
// (ms from the start), which way it went, how many bytes, and how it began.
void WriteBursts(const NullModem& modem, Side senderSide, Clock::time_point t0,
                 const fs::path& path) {
  std::vector<Event> all = modem.Capture();
  std::ofstream file(path);
  file << "# first_ms last_ms from bytes head\n";
  for (size_t i = 0; i < all.size();) {
    size_t j = i;
    while (j + 1 < all.size() && all[j + 1].dir == all[i].dir) ++j;
    char line[160];
    int n = std::snprintf(line, sizeof line, "%10.3f %10.3f %-8s %6zu ", Since(t0, all[i].at) * 1e3,
                          Since(t0, all[j].at) * 1e3,
                          zvtest::Writer(all[i].dir) == senderSide ? "sender" : "receiver",
                          j - i + 1);
    for (size_t k = i; k <= j && k < i + 4; ++k)
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02x ", all[k].byte);
    file << line << "\n";
    i = j + 1;
  }
}

// Pseudo-random bytes, every value included (NUL, XON, XOFF, the protocol's own), but never a
// trailing SUB, which a receiver could take for padding.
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

struct RunOptions {
  uint32_t rate = 0;
  size_t size = 0;
  bool readLine = true;  // off for huge files: the capture would be copied whole
  fs::path bursts;       // where to write the capture as bursts, if anywhere
  // Called once both ends are ready and just before the exchange starts (lets a batch start
  // together).
  std::function<void()> beforeStart;
  bool pin = false;  // each side of the exchange on a CPU of its own (see CpuPlan)
};

// Where the three parties of one exchange run when it is pinned: the bench itself (the relay, the
// readers of the agent's output), the program on end A and the program on end B, each on a CPU of
// its own, spread over the CPUs the bench may use. Left to the scheduler, which CPU each lands on,
// and beside whom, moved one program's CPU time by a fifth from run to run, and differently for
// different pairings; pinned, every exchange runs in the same places. Empty with fewer than four
// CPUs.
struct CpuPlan {
  int bench = -1;
  int endA = -1;
  int endB = -1;
};

CpuPlan PlanCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  size_t n = cpus.size();
  if (n < 4) return {};
  return {cpus[n / 4], cpus[n / 2], cpus[3 * n / 4]};
}

const CpuPlan& Cpus() {
  static const CpuPlan plan = PlanCpus();
  return plan;
}

void PinTo(pid_t pid, int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  (void)sched_setaffinity(pid, sizeof one, &one);
}

// Pins the calling thread, and so what it starts (the relay's thread, the readers' threads, the
// children it forks), to the bench's CPU; puts back what it had on the way out.
class BenchPin {
 public:
  explicit BenchPin(bool on) : on_(on && Cpus().bench >= 0) {
    if (!on_) return;
    CPU_ZERO(&saved_);
    on_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    if (on_) PinTo(0, Cpus().bench);
  }
  ~BenchPin() {
    if (on_) (void)sched_setaffinity(0, sizeof saved_, &saved_);
  }
  BenchPin(const BenchPin&) = delete;
  BenchPin& operator=(const BenchPin&) = delete;

 private:
  bool on_;
  cpu_set_t saved_;
};

std::chrono::seconds Patience(const RunOptions& o) {
  double seconds = o.rate != 0 ? 3.0 * (static_cast<double>(o.size) * 1.1 + 4096) * 10.0 / o.rate
                               : static_cast<double>(o.size) / 50e3;
  return std::chrono::seconds(60 + static_cast<int64_t>(seconds));
}

// One exchange on a null modem of its own. The clock starts when the sender is started (the
// request to the agent, or the lrzsz program's start); the receiver is started as soon as the
// sender can take its first byte: at once for lrzsz, whose input waits on the line until it reads
// it, after "Waiting for remote" for the agent, which flushes its input first. It stops at the
// last byte on the line.
Result Run(const Config& c, const RunOptions& o, const fs::path& dir) {
  Result r;
  r.config = &c;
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

  std::unique_ptr<Agent> agent;
  std::unique_ptr<Peer> peer;
  std::unique_ptr<Peer> second;  // the pair's receiver
  if (c.kind != Kind::LrzszPair) {
    agent = std::make_unique<Agent>(std::vector<std::string>{"COM1", RateWord(o.rate), "-tandem"},
                                    zvtest::Env{{"ZOVEVERU_COM1", modem.SlavePath(Side::A)}},
                                    agentBinary, c.kind == Kind::AgentSends ? sendDir : recvDir);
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

  if (agent) {
    bool ended = agent->WaitForOutput(endLine, patience);
    // Standard output also ends when the agent does; it never exits on its own.
    std::optional<int> agentStatus;
    if (!ended) agentStatus = agent->Wait(std::chrono::seconds(1));
    if (o.readLine) ReadLine(modem, senderSide, t0, r);
    if (!o.bursts.empty()) WriteBursts(modem, senderSide, t0, o.bursts);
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
    if (o.readLine) ReadLine(modem, senderSide, t0, r);
    if (!o.bursts.empty()) WriteBursts(modem, senderSide, t0, o.bursts);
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

// One line of --list: the exchange and everything it runs with.
void List(const Config& c, const RunOptions& o) {
  std::string line = std::string("  ") + c.name + " | " +
                     (o.rate != 0 ? std::to_string(o.rate) + " bit/s" : "unthrottled") + " | " +
                     std::to_string(o.size) + " B" + (o.pin ? " | pinned" : "") +
                     (o.readLine ? "" : " | line not read") + (o.beforeStart ? " | together" : "");
  if (!o.bursts.empty()) line += " | " + o.bursts.filename().string();
  std::printf("%s\n", line.c_str());
}

Result TryRun(const Config& c, const RunOptions& o, const fs::path& dir) {
  if (listing) {
    List(c, o);
    Result r;
    r.config = &c;
    r.rate = o.rate;
    r.size = o.size;
    r.error = "listed, not run";
    return r;
  }
  try {
    return Run(c, o, dir);
  } catch (const std::exception& e) {
    Result r;
    r.config = &c;
    r.rate = o.rate;
    r.size = o.size;
    r.error = e.what();
    return r;
  }
}

// ---- The report --------------------------------------------------------------------------------

std::string Fixed(double v, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  return buffer;
}
std::string Percent(double v) { return Fixed(v * 100.0, 1) + " %"; }
std::string Ms(double seconds) { return Fixed(seconds * 1e3, 2); }
std::string Us(double seconds) { return Fixed(seconds * 1e6, 0); }
std::string Size(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}

class Report {
 public:
  void Line(const std::string& text = {}) { text_ += text + "\n"; }
  void Table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    auto row = [&](const std::vector<std::string>& cells) {
      std::string s = "|";
      for (const auto& cell : cells) s += " " + cell + " |";
      Line(s);
    };
    row(header);
    std::vector<std::string> rule;
    for (size_t i = 0; i < header.size(); ++i) rule.push_back(i == 0 ? "---" : "---:");
    row(rule);
    for (const auto& r : rows) row(r);
    Line();
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

std::string CpuModel() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line))
    if (line.rfind("model name", 0) == 0) return Trim(line.substr(line.find(':') + 1));
  return "unknown";
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
  return buffer;
}

void Progress(const std::string& text) {
  if (!listing) std::fprintf(stderr, "zv-bench: %s\n", text.c_str());
}

void Note(const Result& r) {
  std::string what = std::string(r.config->name) + " " +
                     (r.rate != 0 ? std::to_string(r.rate) + " bit/s" : "fast") + " " +
                     Size(r.size);
  if (!r.ok)
    Progress(what + ": FAILED: " + r.error);
  else
    Progress(what + ": " + Fixed(r.elapsed, 2) + " s" +
             (r.rate != 0 ? ", efficiency " + Percent(r.efficiency) : "") +
             // User and system time apart, which tells where a change of CPU time came from.
             ", CPU user+system: sender " + Fixed(r.sender.user, 3) + "+" +
             Fixed(r.sender.system, 3) + " s, receiver " + Fixed(r.receiver.user, 3) + "+" +
             Fixed(r.receiver.system, 3) + " s");
}

std::string Eff(const Result& r) { return r.ok ? Percent(r.efficiency) : "failed"; }

struct Sizes {
  size_t throttledFast;  // the 19200 bit/s file
  size_t throttledSlow;  // the 2400 bit/s file
  size_t fast;
  int fastRuns;
  size_t memorySmall;
  size_t memoryLarge;
  int idleSeconds;
};

std::vector<std::string> ThrottledRow(const Result& r) {
  if (!r.ok) return {r.config->name, "failed: " + r.error, "", "", "", "", "", "", "", "", "", ""};
  double dataEfficiency =
      r.dataPhase > 0 ? static_cast<double>(r.size) / (r.dataPhase * r.rate / 10.0) : 0;
  return {r.config->name,
          Fixed(r.elapsed, 2),
          Percent(r.efficiency),
          Percent(r.ceiling),
          Percent(r.efficiency / r.ceiling),
          Percent(dataEfficiency),
          Ms(r.startup),
          Ms(r.senderGaps.median) + " / " + Ms(r.senderGaps.p90),
          Ms(r.receiverGaps.median) + " / " + Ms(r.receiverGaps.p90),
          Fixed(r.senderGaps.total + r.receiverGaps.total, 2),
          Percent(r.sender.Cpu() / r.elapsed),
          Percent(r.receiver.Cpu() / r.elapsed)};
}
const std::vector<std::string> kThrottledHeader = {
    "exchange",       "elapsed s",  "efficiency",        "ceiling",
    "of ceiling",     "data phase", "start-up ms", "sender turn ms (median / p90)",
    "receiver turn ms (median / p90)", "turns total s", "sender CPU", "receiver CPU"};

fs::path captures;  // --captures: where throttled exchanges leave their bursts
// --match: only the exchanges whose name holds one of these comma-separated texts (throttled and
// fast).
std::string match;
bool Matches(const Config& c) {
  if (match.empty()) return true;
  std::stringstream texts(match);
  for (std::string text; std::getline(texts, text, ',');)
    if (!text.empty() && std::strstr(c.name, text.c_str()) != nullptr) return true;
  return false;
}

// Every exchange, the agent's and the socket pairs first, then the pty pairs; with `matched`, only
// those --match names.
std::vector<const Config*> Exchanges(bool matched) {
  std::vector<const Config*> all;
  for (const Config& c : kConfigs)
    if (!matched || Matches(c)) all.push_back(&c);
  for (const Config& c : kPtyPairs)
    if (!matched || Matches(c)) all.push_back(&c);
  return all;
}

fs::path BurstsFile(const Config& c, uint32_t rate, const std::string& tag) {
  if (captures.empty()) return {};
  std::string name;
  for (const char* p = c.name; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return captures / (tag + "-" + std::to_string(rate) + "-" + name + ".txt");
}

// Several exchanges at once, each on its own null modem and thread, started together.
std::vector<Result> RunTogether(const std::vector<const Config*>& configs, uint32_t rate,
                                size_t size, const fs::path& dir, const std::string& tag,
                                double& wall) {
  std::vector<Result> results(configs.size());
  if (listing) {
    for (size_t i = 0; i < configs.size(); ++i) {
      RunOptions o;
      o.rate = rate;
      o.size = size;
      o.beforeStart = [] {};
      o.bursts = BurstsFile(*configs[i], rate, tag + std::to_string(i));
      results[i] = TryRun(*configs[i], o, dir / ("together-" + std::to_string(i)));
    }
    wall = 1;
    return results;
  }
  std::latch ready(static_cast<std::ptrdiff_t>(configs.size()) + 1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < configs.size(); ++i) {
    threads.emplace_back([&, i] {
      RunOptions o;
      o.rate = rate;
      o.size = size;
      bool arrived = false;
      o.beforeStart = [&] {
        arrived = true;
        ready.arrive_and_wait();
      };
      o.bursts = BurstsFile(*configs[i], rate, tag + std::to_string(i));
      results[i] = TryRun(*configs[i], o, dir / ("together-" + std::to_string(i)));
      // One that failed before its start must not hold the others back.
      if (!arrived) ready.count_down();
    });
  }
  ready.arrive_and_wait();
  Clock::time_point start = Clock::now();
  for (auto& t : threads) t.join();
  wall = Since(start, Clock::now());
  return results;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Samples an agent's (or a peer's) CPU over `seconds` of doing nothing asked.
template <typename Process>
double CpuShare(const Process& p, int seconds) {
  double before = p.CpuSoFar();
  Clock::time_point t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double after = p.CpuSoFar();
  return (after - before) / Since(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string out;
  std::string label;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--captures" && i + 1 < argc) {
      captures = argv[++i];
      fs::create_directories(captures);
    } else if (a == "--label" && i + 1 < argc) {
      label = argv[++i];
    } else if (a == "--agent" && i + 1 < argc) {
      agentBinary = fs::absolute(argv[++i]).string();  // the agent runs in a directory of its own
    } else if (a == "--match" && i + 1 < argc) {
      match = argv[++i];
    } else if (a == "--list") {
      listing = true;
    } else if (a == "--only" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) only.insert(item);
    } else {
      std::fprintf(stderr,
                   "usage: zv-bench [--quick] [--only PHASE,...] [--match TEXT,...] "
                   "[--agent BINARY] [--label TEXT] [--out FILE] [--captures DIR] [--list]\n");
      return 2;
    }
  }
  auto want = [&](const char* phase) {
    bool wanted = only.empty() || only.count(phase) != 0;
    if (wanted && listing) std::printf("%s\n", phase);
    return wanted;
  };
  const Sizes sizes = quick ? Sizes{4096, 1024, 256 << 10, 1, 1024, 1 << 20, 1}
                            : Sizes{64 << 10, 8 << 10, 16 << 20, 5, 1024, 64 << 20, 10};

  char host[256] = "unknown";
  gethostname(host, sizeof host - 1);
  utsname system{};
  uname(&system);
  fs::path work = fs::temp_directory_path() / ("zv-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  Clock::time_point benchStart = Clock::now();

  Report rep;
  rep.Line("# zoveveru benchmark");
  rep.Line();
  rep.Line(std::string("- date: ") + Today());
  rep.Line(std::string("- host: ") + host + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
           " cores, " + CpuModel() + ", Linux " + system.release);
  rep.Line("- agent: " + agentBinary +
           (agentBinary == zvtest::AgentBinary() ? " (this release build)" : "") +
           (label.empty() ? "" : ", " + label));
  rep.Line("- peers: lrzsz (sx, sb, rx, rb), always with -q; null modem: the test fixture's relay "
           "(agent on a pty end, lrzsz on a socket end unless marked \"(pty)\")");
  if (quick) rep.Line("- **quick run: small files, one run each; figures are not comparable**");
  rep.Line();
  rep.Line("Definitions:");
  rep.Line();
  rep.Line("- *elapsed*: from the start of the sender (the request written to the agent, or the "
           "lrzsz sender's spawn) to the last byte delivered on the line (the final ACK). The "
           "receiver is started as soon as the sender can take its first byte: the agent after "
           "its \"Waiting for remote\" line (it flushes its input first), lrzsz at once (its "
           "input waits on the line). So both sides' start-up is inside, and lrzsz's pause at "
           "exit is outside, for every exchange alike. For the agent's YMODEM download the "
           "exchange ends at the ACK of EOT: the agent does not ask for the end-of-batch block, "
           "and sb is killed at \"XY receive: END\"; sb -k -> rb includes that last round.");
  rep.Line("- *efficiency*: payload bytes / (elapsed x bit rate / 10).");
  rep.Line("- *ceiling*: payload bytes / all bytes on the line both ways (from the capture): what a "
           "zero-latency exchange of the same bytes would reach.");
  rep.Line("- *sender turn*: from an ACK delivered to the sender to the next byte the relay takes "
           "from it; *receiver turn*: from the last byte delivered to the receiver to the ACK "
           "the relay takes from it. Both include the relay's own pick-up latency, which is the "
           "same for every program. *turns total*: all turns of both sides added up.");
  rep.Line("- *data phase*: the same as efficiency, over data block 1 to the ACK of the last data "
           "block only: the exchange without its hand-shakes and pauses.");
  rep.Line("- *CPU*: user + system from wait4(2) of each process, whole life (start-up included); "
           "in the throttled tables as a share of one core over the elapsed time.");
  rep.Line();

  std::vector<Result> alone;  // at 19200, by config

  if (want("throttled")) {
    Progress("throttled at 19200 bit/s, one exchange at a time");
    rep.Line("## Efficiency at 19200 bit/s, " + Size(sizes.throttledFast) + ", each exchange alone");
    rep.Line();
    std::vector<std::vector<std::string>> rows;
    for (const Config* config : Exchanges(true)) {
      const Config& c = *config;
      RunOptions o;
      o.rate = 19200;
      o.size = sizes.throttledFast;
      o.bursts = BurstsFile(c, o.rate, "alone");
      Result r = TryRun(c, o, work / "run");
      Note(r);
      rows.push_back(ThrottledRow(r));
      alone.push_back(r);
    }
    rep.Table(kThrottledHeader, rows);
  }

  if (want("scale")) {
    Progress("eight agents at 19200 bit/s at once");
    const Config* mix[] = {&kConfigs[0], &kConfigs[1], &kConfigs[2], &kConfigs[3],
                           &kConfigs[4], &kConfigs[0], &kConfigs[2], &kConfigs[4]};
    std::vector<const Config*> configs(std::begin(mix), std::end(mix));
    double wall = 0;
    std::vector<Result> together = RunTogether(configs, 19200, sizes.throttledFast, work, "scale", wall);
    rep.Line("## Eight agents at once, 19200 bit/s, " + Size(sizes.throttledFast) +
             " each, eight null modems");
    rep.Line();
    std::vector<std::vector<std::string>> rows;
    double cpu = 0;
    for (const Result& r : together) {
      Note(r);
      const Result* solo = nullptr;
      for (const Result& a : alone)
        if (a.config == r.config) solo = &a;
      cpu += r.Agent().Cpu();
      rows.push_back({r.config->name, Eff(r), solo != nullptr ? Eff(*solo) : "-",
                      r.ok ? Fixed(r.elapsed, 2) : "-",
                      Percent(r.Agent().Cpu() / std::max(r.elapsed, 1e-9)),
                      solo != nullptr && solo->ok
                          ? Percent(solo->Agent().Cpu() / std::max(solo->elapsed, 1e-9))
                          : "-"});
    }
    rep.Table({"exchange", "efficiency together", "alone", "elapsed s", "agent CPU share",
               "alone"},
              rows);
    rep.Line("All eight agents together: " + Fixed(cpu, 3) + " CPU s in " + Fixed(wall, 2) +
             " s wall = " + Percent(cpu / wall) + " of one core.");
    rep.Line();
  }

  if (want("slow")) {
    Progress("throttled at 2400 bit/s, all exchanges at once");
    std::vector<const Config*> configs = Exchanges(false);
    double wall = 0;
    std::vector<Result> together = RunTogether(configs, 2400, sizes.throttledSlow, work, "together", wall);
    // The check that running together changes nothing: one exchange again, alone.
    RunOptions o;
    o.rate = 2400;
    o.size = sizes.throttledSlow;
    o.bursts = BurstsFile(kConfigs[0], o.rate, "alone");
    Result control = TryRun(kConfigs[0], o, work / "run");
    rep.Line("## Efficiency at 2400 bit/s, " + Size(sizes.throttledSlow) + ", all " +
             std::to_string(configs.size()) + " exchanges at once");
    rep.Line();
    std::vector<std::vector<std::string>> rows;
    for (const Result& r : together) {
      Note(r);
      rows.push_back(ThrottledRow(r));
    }
    Note(control);
    std::vector<std::string> row = ThrottledRow(control);
    row[0] += " (alone, control)";
    rows.push_back(row);
    rep.Table(kThrottledHeader, rows);
  }

  if (want("fast")) {
    Progress("unthrottled line, " + Size(sizes.fast) + ", one exchange at a time");
    rep.Line("## Cost on the unthrottled line, " + Size(sizes.fast) + ", median of " +
             std::to_string(sizes.fastRuns) + " rounds, one exchange at a time");
    rep.Line();
    rep.Line("Each round runs every exchange once, so a machine that drifts over the run weighs "
             "on all of them alike.");
    rep.Line();
    const CpuPlan& cpus = Cpus();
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
    struct Figures {
      double wall = 0, data = 0, senderCpu = 0, receiverCpu = 0, senderTurn = 0, receiverTurn = 0;
      bool ok = false;
    };
    std::vector<const Config*> configs = Exchanges(true);
    // Round by round, each exchange once a round: a machine that slows down or speeds up over
    // the run then weighs on every exchange alike, not on the ones measured in that stretch.
    struct Samples {
      std::vector<double> wall, data, scpu, rcpu, sturn, rturn;
      bool ok = true;
    };
    std::vector<Samples> samples(configs.size());
    for (int run = 0; run < sizes.fastRuns; ++run) {
      for (size_t i = 0; i < configs.size(); ++i) {
        const Config* c = configs[i];
        Samples& m = samples[i];
        RunOptions o;
        o.size = sizes.fast;
        o.pin = true;
        o.bursts = BurstsFile(*c, 0, "fast" + std::to_string(run));
        Result r = TryRun(*c, o, work / "run");
        Note(r);
        m.ok = m.ok && r.ok;
        double mib = static_cast<double>(r.size) / kMiB;
        m.wall.push_back(r.elapsed / mib);
        m.data.push_back(r.dataPhase / mib);
        m.scpu.push_back(r.sender.Cpu() / mib);
        m.rcpu.push_back(r.receiver.Cpu() / mib);
        m.sturn.push_back(r.senderGaps.median);
        m.rturn.push_back(r.receiverGaps.median);
      }
    }
    std::vector<Figures> figures;
    for (const Samples& m : samples)
      figures.push_back({Median(m.wall), Median(m.data), Median(m.scpu), Median(m.rcpu),
                         Median(m.sturn), Median(m.rturn), m.ok});
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < configs.size(); ++i) {
      const Figures& f = figures[i];
      if (!f.ok) {
        rows.push_back({configs[i]->name, "failed", "", "", "", "", ""});
        continue;
      }
      rows.push_back({configs[i]->name, Fixed(f.wall, 3), Fixed(f.data, 3), Fixed(f.senderCpu, 3),
                      Fixed(f.receiverCpu, 3), Us(f.senderTurn), Us(f.receiverTurn)});
    }
    rep.Table({"exchange", "wall s/MiB", "data phase s/MiB", "sender CPU s/MiB",
               "receiver CPU s/MiB", "sender turn µs (median)", "receiver turn µs (median)"},
              rows);

    // Side by side: the agent and the lrzsz program in the same role and the same place on the
    // line, against the same peer.
    auto find = [&](const char* name) -> const Figures* {
      for (size_t i = 0; i < configs.size(); ++i)
        if (std::strcmp(configs[i]->name, name) == 0) return &figures[i];
      return nullptr;
    };
    struct Pairing {
      const char* role;
      const char* agent;
      const char* lrzsz;
      bool sender;
    };
    const Pairing pairings[] = {
        {"send XMODEM", "agent UX -> rx -c", "sx (pty) -> rx -c", true},
        {"send XMODEM-1K", "agent U1 -> rx -c", "sx -k (pty) -> rx -c", true},
        {"send YMODEM", "agent UY -> rb", "sb -k (pty) -> rb", true},
        {"receive XMODEM", "sx -> agent DX", "sx -> rx -c (pty)", false},
        {"receive YMODEM", "sb -k -> agent DY", "sb -k -> rb (pty)", false},
        {"receive XMODEM, rx on a socket", "sx -> agent DX", "sx -> rx -c", false},
        {"receive YMODEM, rb on a socket", "sb -k -> agent DY", "sb -k -> rb", false},
    };
    rows.clear();
    for (const Pairing& p : pairings) {
      if (find(p.agent) == nullptr || find(p.lrzsz) == nullptr) continue;
      const Figures& a = *find(p.agent);
      const Figures& l = *find(p.lrzsz);
      double ac = p.sender ? a.senderCpu : a.receiverCpu;
      double lc = p.sender ? l.senderCpu : l.receiverCpu;
      double at = p.sender ? a.senderTurn : a.receiverTurn;
      double lt = p.sender ? l.senderTurn : l.receiverTurn;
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

  if (want("idle")) {
    Progress("idle cost, " + std::to_string(sizes.idleSeconds) + " s each");
    rep.Line("## Idle cost, " + std::to_string(sizes.idleSeconds) +
             " s each, 19200 bit/s, nothing arriving");
    rep.Line();
    std::vector<std::vector<std::string>> rows;
    auto agentShare = [&](const char* what, const std::string& request, const char* waitFor) {
      if (listing) {
        std::printf("  %s | 19200 | %d s\n", what, sizes.idleSeconds);
        return;
      }
      NullModem modem(EndKind::Pty, EndKind::Socket);
      fs::create_directories(work / "idle");
      WritePayload(work / "idle" / kPayloadName, 1024, 1);
      Agent agent({"COM1", "19200", "-tandem"}, {{"ZOVEVERU_COM1", modem.SlavePath(Side::A)}},
                  agentBinary, (work / "idle").string());
      std::string share = "failed";
      if (agent.WaitForOutput("READY\n\n", std::chrono::seconds(30)) &&
          (request.empty() || agent.Send(request)) &&
          (waitFor == nullptr || agent.WaitForOutput(waitFor, std::chrono::seconds(30))))
        share = Percent(CpuShare(agent, sizes.idleSeconds));
      Progress(std::string(what) + ": " + share);
      rows.push_back({what, share});
    };
    agentShare("agent idle in its command loop", "", nullptr);
    agentShare("agent in a download's long wait (DX, no sender)", "DX idle.bin\x04",
               "XY receive: Waiting for remote");
    agentShare("agent waiting for a receiver's start (UX, no receiver)",
               std::string("UX ") + kPayloadName + "\x04", "XY send: Waiting for remote");
    if (listing) {
      std::printf("  reference: rx -c waiting for a sender | %d s\n", sizes.idleSeconds);
    } else {
      NullModem modem(EndKind::Socket, EndKind::Socket);
      Peer rx(modem.PeerFd(Side::A), ReceiverArgv('X'), (work / "idle").string());
      std::string share = Percent(CpuShare(rx, sizes.idleSeconds));
      Progress("rx -c waiting for a sender: " + share);
      rows.push_back({"reference: rx -c waiting for a sender", share});
    }
    rep.Table({"state", "CPU share of one core"}, rows);
  }

  if (want("memory")) {
    Progress("memory");
    rep.Line("## Resident size just before the agent is killed, unthrottled line");
    rep.Line();
    rep.Line("*peak*: VmHWM, everything the agent ever had resident, shared library code "
             "included, so it moves by a few pages with the code paths a run's timing takes. "
             "*anonymous*: RssAnon, the agent's own data: what would grow if memory grew with the "
             "file.");
    rep.Line();
    std::vector<std::vector<std::string>> rows;
    for (char protocol : {'Y'}) {
      for (Kind kind : {Kind::AgentSends, Kind::AgentReceives}) {
        const Config& c = *std::find_if(std::begin(kConfigs), std::end(kConfigs),
                                        [&](const Config& x) {
                                          return x.kind == kind && x.protocol == protocol;
                                        });
        std::vector<std::string> peaks;
        std::vector<std::string> anonymous;
        for (size_t size : {sizes.memorySmall, sizes.memoryLarge}) {
          RunOptions o;
          o.size = size;
          o.readLine = false;
          Result r = TryRun(c, o, work / "run");
          std::string peak = std::to_string(r.agentPeakKiB) + " KiB";
          std::string anon = std::to_string(r.agentAnonKiB) + " KiB";
          Progress(std::string(c.name) + " " + Size(size) + ": " +
                   (r.ok ? "peak " + peak + ", anonymous " + anon : "FAILED: " + r.error));
          peaks.push_back(r.ok ? peak : "failed");
          anonymous.push_back(r.ok ? anon : "failed");
        }
        std::vector<std::string> row{c.name};
        row.insert(row.end(), peaks.begin(), peaks.end());
        row.insert(row.end(), anonymous.begin(), anonymous.end());
        rows.push_back(row);
      }
    }
    rep.Table({"exchange", "peak, " + Size(sizes.memorySmall), "peak, " + Size(sizes.memoryLarge),
               "anonymous, " + Size(sizes.memorySmall), "anonymous, " + Size(sizes.memoryLarge)},
              rows);
    // The children are spawned with vfork semantics, so their ru_maxrss counts the driver's own
    // pages from before the exec; VmHWM is the program's alone.
    rep.Line("ru_maxrss is not used: children start by vfork, so it would count the driver's own "
             "memory (the capture of a 64 MiB exchange).");
    rep.Line();
  }

  rep.Line("Bench wall time: " + Fixed(Since(benchStart, Clock::now()), 0) + " s.");
  fs::remove_all(work);
  if (listing) return 0;
  std::cout << rep.Text();
  if (!out.empty()) {
    std::ofstream file(out);
    file << rep.Text();
    if (!file) {
      std::fprintf(stderr, "zv-bench: cannot write %s\n", out.c_str());
      return 1;
    }
  }
  return 0;
}
