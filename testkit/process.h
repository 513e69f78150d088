// testkit/process.h: child processes for end-to-end tests and the benchmark: the agent under
// test, with its three standard streams on pipes, and peer programs (lrzsz and the like) whose
// standard input and output are one end of a null modem.
//
// Children start with our environment plus the given variables, default signal handling and no
// descriptor of ours but the ones handed to them. Destructors kill and reap.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/nullmodem.h"

namespace zvtest {

using Env = std::vector<std::pair<std::string, std::string>>;

// The zoveveru binary of this build.
const char* AgentBinary();

// What a child cost over its life, from wait4(2).
struct Usage {
  double user = 0;  // seconds
  double system = 0;
  long maxRssKiB = 0;
  double Cpu() const { return user + system; }
};

class ChildProcess {
 public:
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // False once the child has ended (it is then reaped).
  bool Alive();
  // SIGKILL, then reap. Nothing happens to a child that has already been reaped.
  void Kill();
  // The exit code, 128 + the signal for a child a signal ended, or nothing if it still runs
  // when `timeout` is up.
  std::optional<int> Wait(Clock::duration timeout = kPatience);
  // CPU seconds (user + system) so far, of a child not yet reaped; -1 if it cannot be read.
  double CpuSoFar() const;
  // A KiB figure of /proc/PID/status ("VmHWM:", "RssAnon:") of a child not yet reaped; -1 if
  // it cannot be read.
  long StatusKiB(const std::string& field) const;
  // Valid once reaped.
  const Usage& Used() const { return usage_; }

 protected:
  ChildProcess() = default;
  ~ChildProcess();
  // `argv[0]` without a slash is looked up on PATH. An empty `cwd` is ours. Throws
  // std::system_error when the program cannot be started.
  void Start(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
             int in, int out, int err);

 private:
  bool Reap(bool block);
  pid_t pid_ = -1;
  std::optional<int> status_;
  Usage usage_;
};

// The agent under test, in `cwd` (empty: ours).
class AgentProcess : public ChildProcess {
 public:
  explicit AgentProcess(const std::vector<std::string>& args, const Env& env = {},
                        const std::string& binary = AgentBinary(), const std::string& cwd = {});
  ~AgentProcess();

  // Writes all of `bytes` to its standard input; false if it does not take them within
  // `timeout` or has closed its input.
  bool Send(std::string_view bytes, Clock::duration timeout = kPatience);
  void CloseInput();
  bool WaitForOutput(std::string_view substring, Clock::duration timeout = kPatience) const {
    return out_.WaitFor(substring, timeout);
  }
  bool WaitForOutput(const Collector::Predicate& done, Clock::duration timeout = kPatience) const {
    return out_.WaitFor(done, timeout);
  }
  bool WaitForStderr(std::string_view substring, Clock::duration timeout = kPatience) const {
    return err_.WaitFor(substring, timeout);
  }
  bool WaitForStderr(const Collector::Predicate& done, Clock::duration timeout = kPatience) const {
    return err_.WaitFor(done, timeout);
  }
  std::string Stdout() const { return out_.Text(); }
  std::string Stderr() const { return err_.Text(); }

 private:
  int in_ = -1;
  Collector out_;
  Collector err_;
  std::thread outReader_;
  std::thread errReader_;
};

// An agent whose standard output the test stops reading once the banner has come, so that its
// next write meets a broken pipe. Its standard error goes nowhere; its input stays open.
class UnreadAgent : public ChildProcess {
 public:
  // `argv[0]` is the program: the agent, or something that runs it.
  UnreadAgent(const std::vector<std::string>& argv, const Env& env, const std::string& cwd = {});
  ~UnreadAgent();
  // Reads "READY\n\n" and closes the test's end of standard output; false if the banner did not
  // come whole.
  bool TakeBannerAndStopReading();

 private:
  int in_ = -1;
  int out_ = -1;
};

// The agent started in the background by a shell that stays behind as its parent, as a host that
// runs it through a shell does, so that a test can kill the parent and see how the agent ends.
// The test process becomes a subreaper to get the orphan.
class OrphanedAgent {
 public:
  // `command`: the agent and its arguments, after any wrapper (setpriv and the like). The shell
  // writes the agent's pid into `dir`.
  OrphanedAgent(const std::vector<std::string>& command, const Env& env, const std::string& dir);
  // The shell: the agent has its standard streams.
  AgentProcess& Parent() { return *parent_; }
  // Kills the shell, and waits for the agent to end: its wait status, or nothing when it outlives
  // its parent (it is then killed) or its pid never came.
  std::optional<int> KillParent();

 private:
  std::string pidFile_;
  std::unique_ptr<AgentProcess> parent_;
};

// A peer program on a socket end of a null modem (NullModem::PeerFd).
class PeerProcess : public ChildProcess {
 public:
  PeerProcess(int lineFd, const std::vector<std::string>& argv, const std::string& cwd = {},
              const Env& env = {});
  ~PeerProcess();

  std::string Stderr() const { return err_.Text(); }
  bool WaitForStderr(std::string_view substring, Clock::duration timeout = kPatience) const {
    return err_.WaitFor(substring, timeout);
  }

 private:
  Collector err_;
  std::thread errReader_;
};

}  // namespace zvtest
