// bench/proc.h: the benchmark's child processes. Unlike the test fixture's, they report what
// they cost: CPU time and peak resident size from wait4(2), and CPU time so far while they run.
//
// PR_SET_PDEATHSIG in the agent fires when the thread that started it ends, so a thread that
// starts an agent must outlive it (kill it before the thread returns).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

struct Usage {
  double user = 0;  // seconds
  double system = 0;
  long maxRssKiB = 0;
  double Cpu() const { return user + system; }
};

// A byte stream collected by a reader thread. Waits scan only what arrived since the last look,
// so a transfer's hundred thousand status lines cost linear time.
class Stream {
 public:
  void Append(const char* data, size_t length);
  void Close();
  std::string Text() const;
  // Until `needle` has arrived at or after offset `from`, the source ends, or `timeout` passes.
  // Returns the offset just past the first occurrence, or nothing.
  std::optional<size_t> WaitFor(std::string_view needle, Clock::duration timeout,
                                size_t from = 0) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
};

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  bool Alive();
  // The exit status (128 + signal for a signalled child), or nothing if it still runs.
  std::optional<int> Wait(Clock::duration timeout);
  // SIGKILL and reap; nothing for a child already reaped.
  void Kill();
  // CPU seconds (user + system) so far, of a child not yet reaped; -1 if it cannot be read.
  double CpuSoFar() const;
  // VmHWM of a child not yet reaped, in KiB; -1 if it cannot be read.
  long PeakRssKiB() const;
  // Valid once reaped.
  const Usage& Used() const { return usage_; }

 protected:
  // `argv[0]` without a slash is looked up on PATH; `env` is laid over ours.
  void Start(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
             int in, int out, int err);

 private:
  bool Reap(bool block);
  pid_t pid_ = -1;
  std::optional<int> status_;
  Usage usage_;
};

// The agent: its standard streams on pipes.
class Agent : public Child {
 public:
  Agent(const std::string& binary, const std::vector<std::string>& args, const Env& env,
        const std::string& cwd);
  ~Agent();
  bool Send(std::string_view bytes);
  const Stream& Out() const { return out_; }
  const Stream& Err() const { return err_; }

 private:
  int in_ = -1;
  Stream out_;
  Stream err_;
  std::thread outReader_;
  std::thread errReader_;
};

// A peer program (lrzsz) whose standard input and output are one socket end of a null modem.
class Peer : public Child {
 public:
  Peer(int lineFd, const std::vector<std::string>& argv, const std::string& cwd);
  ~Peer();
  const Stream& Err() const { return err_; }

 private:
  Stream err_;
  std::thread errReader_;
};

}  // namespace bench
