// bench/proc.h: the benchmark's child processes: the test fixture's children, with standard
// streams collected so that waits for a transfer's many status lines cost linear time.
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

#include "tests/fixture/process.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using Env = zvtest::Env;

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

// Children are the test fixture's: it starts them, reaps them with wait4(2) and keeps what they
// cost.
using Child = zvtest::ChildProcess;
using Usage = zvtest::Usage;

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
