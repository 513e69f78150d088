// testkit/process.cpp: starting, feeding, watching and ending child processes.
#include "testkit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include "testkit/setup.h"

// Starts child processes with posix_spawn, joins their standard streams to pipes or to a given
// descriptor, and waits for them. Start records the pid, and Reap then stores exit status and
// usage once; Alive, Wait and Kill all go through it. Output the tests look at is copied by a
// thread per pipe into a Collector until end of file, so destructors kill the child before joining
// those threads. OrphanedAgent differs: it gets a grandchild through a shell and waits for it by
// pid.
extern char** environ;

#ifndef ZV_AGENT_BINARY
#error "ZV_AGENT_BINARY must name the zoveveru binary"
#endif

namespace zvtest {

namespace {

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

[[noreturn]] void Fail(int code, const char* what) {
  throw std::system_error(code, std::generic_category(), what);
}

// Holds two bare descriptors with no destructor: whoever creates one closes both ends.
// Close-on-exec keeps them out of children, apart from the copies Start makes.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) Fail(errno, "pipe2");
    read = fds[0];
    write = fds[1];
  }
};

// Reads `fd` to its end into `into`, then closes it.
void Drain(int fd, Collector& into) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // Only an interrupted read is retried; end of file and other errors both finish the loop, and
    // Close then ends the waits on the Collector.
    if (n > 0)
      into.Append(buffer, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  close(fd);
  into.Close();
}

}  // namespace

void PrepareTestProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    signal(SIGPIPE, SIG_IGN);
    // Were 0, 1 or 2 closed, a later pipe could get that number and collide with the dup2 steps in
    // Start. Going upwards, open normally returns fd itself, as it picks the lowest free number.
    for (int fd = 0; fd <= 2; ++fd) {
      if (fcntl(fd, F_GETFD) >= 0) continue;
      int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  });
}

const char* AgentBinary() { return ZV_AGENT_BINARY; }

// ---- ChildProcess ------------------------------------------------------------------------------

ChildProcess::~ChildProcess() { Kill(); }

void ChildProcess::Start(const std::vector<std::string>& argv, const Env& env,
                         const std::string& cwd, int in, int out, int err) {
  PrepareTestProcess();
  // Our environment with `env` laid over it.
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // The '=' check stops a name from matching a longer one: PATH replaces "PATH=/bin" but not
    // "PATHX=1". The size check keeps the index inside the entry.
    for (const auto& [name, value] : env)
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
          entry[name.size()] == '=')
        replaced = true;
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  // These pointers lead into the strings of `entries`, which must not change until the spawn is
  // done; the same goes for `argp` and `args`.
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose close-on-exec, so they outlive the exec while the originals
  // opened with that flag do not.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The test process ignores SIGPIPE; its children must not inherit that.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // A blocked signal would stay blocked across exec; zv-nullmodem blocks SIGINT, SIGTERM and
  // SIGHUP before it starts its peer.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = (args[0].find('/') == std::string::npos ? posix_spawnp : posix_spawn)(
      &pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno. pid_ is still unset here, so
  // Kill has nothing to do after a failed start.
  if (rc != 0) Fail(rc, ("cannot start " + args[0]).c_str());
  pid_ = pid;
  status_.reset();
}

// True once the child's status is known, however often it is called. Without `block`, wait4 gives
// 0 for a running child, which counts as not reaped.
bool ChildProcess::Reap(bool block) {
  if (status_) return true;
  if (pid_ < 0) return false;
  int status = 0;
  rusage used{};
  pid_t r;
  do {
    r = wait4(pid_, &status, block ? 0 : WNOHANG, &used);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  usage_ = {Seconds(used.ru_utime), Seconds(used.ru_stime), used.ru_maxrss};
  return true;
}

double ChildProcess::CpuSoFar() const {
  // After reaping, the kernel may give the pid to another process, whose figures would then be
  // read.
  if (pid_ < 0 || status_) return -1;
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long ChildProcess::StatusKiB(const std::string& field) const {
  if (pid_ < 0 || status_) return -1;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  // For "VmHWM:" the line "VmHWM:    5120 kB" gives 5120: strtol skips the blanks and stops at the
  // unit.
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  return -1;
}

bool ChildProcess::Alive() { return pid_ >= 0 && !Reap(false); }

void ChildProcess::Kill() {
  // An unreaped child keeps its pid reserved, so trying to reap first means the signal cannot hit
  // a stranger.
  if (pid_ < 0 || Reap(false)) return;
  kill(pid_, SIGKILL);
  Reap(true);
}

std::optional<int> ChildProcess::Wait(Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  auto nap = std::chrono::milliseconds(1);
  // The child is checked before the clock, so a zero timeout still reports one that has ended.
  // Naps run 1, 2, 4, 8, 16, then 20 ms.
  while (!Reap(false)) {
    if (pid_ < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::milliseconds(20));
  }
  return status_;
}

// ---- AgentProcess ------------------------------------------------------------------------------

AgentProcess::AgentProcess(const std::vector<std::string>& args, const Env& env,
                           const std::string& binary, const std::string& cwd) {
  Pipe in;
  Pipe out;
  Pipe err;
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    Start(argv, env, cwd, in.read, out.write, err.write);
  } catch (...) {
    for (int fd : {in.read, in.write, out.read, out.write, err.read, err.write}) close(fd);
    throw;
  }
  // With our copy of a write end left open, the reader thread would never see end of file.
  close(in.read);
  close(out.write);
  close(err.write);
  in_ = in.write;
  // A blocking write to a full pipe could outlast the timeout of Send.
  fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
  outReader_ = std::thread(Drain, out.read, std::ref(out_));
  errReader_ = std::thread(Drain, err.read, std::ref(err_));
}

AgentProcess::~AgentProcess() {
  Kill();
  CloseInput();
  outReader_.join();
  errReader_.join();
}

// After false, part of `bytes` may already have gone out. With SIGPIPE ignored, a closed reader
// shows up as a failed write.
bool AgentProcess::Send(std::string_view bytes, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    ssize_t n = write(in_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{in_, POLLOUT, 0};
    // The cast above rounds down, so 5.7 ms left polls for 6, not 5. The cap of 1000 also keeps
    // the value within int.
    poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
  }
  return true;
}

void AgentProcess::CloseInput() {
  if (in_ >= 0) close(in_);
  // Makes a second call, such as the destructor's, do nothing, and makes Send return false.
  in_ = -1;
}

// ---- UnreadAgent -------------------------------------------------------------------------------

UnreadAgent::UnreadAgent(const std::vector<std::string>& argv, const Env& env,
                         const std::string& cwd) {
  Pipe in;
  Pipe out;
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) Fail(errno, "/dev/null");
  Start(argv, env, cwd, in.read, out.write, null);
  close(in.read);
  close(out.write);
  close(null);
  in_ = in.write;
  out_ = out.read;
}

UnreadAgent::~UnreadAgent() {
  Kill();
  if (out_ >= 0) close(out_);
  close(in_);
}

bool UnreadAgent::TakeBannerAndStopReading() {
  const std::string expected = "READY\n\n";
  std::string banner;
  while (banner.size() < expected.size()) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) break;
    char buffer[8];
    // Asks only for the bytes still missing, at most 7, so nothing after the banner is consumed
    // and the buffer of 8 suffices.
    ssize_t n = read(out_, buffer, expected.size() - banner.size());
    if (n <= 0) break;
    banner.append(buffer, static_cast<size_t>(n));
  }
  close(out_);
  out_ = -1;
  return banner == expected;
}

// ---- OrphanedAgent -----------------------------------------------------------------------------

OrphanedAgent::OrphanedAgent(const std::vector<std::string>& command, const Env& env,
                             const std::string& dir)
    : pidFile_(dir + "/agent.pid") {
  // Must come before the shell dies, or the orphan would go to another ancestor and waitpid could
  // not collect it. The setting holds for the whole test process.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) Fail(errno, "PR_SET_CHILD_SUBREAPER");
  // Without job control a shell gives a background command /dev/null for input; the agent gets
  // the shell's own.
  std::vector<std::string> argv{"-c", "exec 3<&0; \"$@\" 0<&3 3<&- & echo $! > \"" + pidFile_ +
                                          "\"; wait",
                                "sh"};
  // The "sh" before it becomes $0, so the command starts at $1 and is what "$@" expands to.
  argv.insert(argv.end(), command.begin(), command.end());
  parent_ = std::make_unique<AgentProcess>(argv, env, "/bin/sh", dir);
}

std::optional<int> OrphanedAgent::KillParent() {
  pid_t agent = -1;
  bool known = Eventually([&] {
    std::ifstream in(pidFile_);
    // Extraction fails while the file is absent or still empty, so the wait goes on until a number
    // is there.
    return static_cast<bool>(in >> agent);
  });
  parent_->Kill();
  if (!known) return std::nullopt;
  int status = 0;
  // Until the agent is handed to us, waitpid fails and is simply tried again. The result is a raw
  // wait status, unlike that of Wait: exit code 1 comes back as 256.
  if (Eventually([&] { return waitpid(agent, &status, WNOHANG) == agent; })) return status;
  kill(agent, SIGKILL);
  waitpid(agent, &status, 0);
  return std::nullopt;
}

// ---- PeerProcess -------------------------------------------------------------------------------

PeerProcess::PeerProcess(int lineFd, const std::vector<std::string>& argv, const std::string& cwd,
                         const Env& env) {
  Pipe err;
  try {
    // One descriptor serves as both input and output, since a socket carries both directions. It
    // is not closed here and stays with the caller.
    Start(argv, env, cwd, lineFd, lineFd, err.write);
  } catch (...) {
    close(err.read);
    close(err.write);
    throw;
  }
  close(err.write);
  errReader_ = std::thread(Drain, err.read, std::ref(err_));
}

PeerProcess::~PeerProcess() {
  Kill();
  errReader_.join();
}

}  // namespace zvtest
