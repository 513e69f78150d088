// bench/proc.cpp: starting, watching, costing and ending the benchmark's child processes.
#include "bench/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

extern char** environ;

namespace bench {

namespace {

[[noreturn]] void Fail(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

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

void Drain(int fd, Stream& into) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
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

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

}  // namespace

// ---- Stream ------------------------------------------------------------------------------------

void Stream::Append(const char* data, size_t length) {
  {
    std::lock_guard lock(mutex_);
    text_.append(data, length);
  }
  changed_.notify_all();
}

void Stream::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::string Stream::Text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::optional<size_t> Stream::WaitFor(std::string_view needle, Clock::duration timeout,
                                      size_t from) const {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  size_t scan = from;
  for (;;) {
    if (text_.size() >= scan + needle.size()) {
      size_t at = text_.find(needle, scan);
      if (at != std::string::npos) return at + needle.size();
      scan = text_.size() - needle.size() + 1;
    }
    if (closed_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline)
      return std::nullopt;
  }
}

// ---- Child -------------------------------------------------------------------------------------

Child::~Child() { Kill(); }

void Child::Start(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
                  int in, int out, int err) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : env)
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
          entry[name.size()] == '=')
        replaced = true;
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The driver ignores SIGPIPE; children get the default back.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = (args[0].find('/') == std::string::npos ? posix_spawnp : posix_spawn)(
      &pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Fail(rc, "cannot start " + args[0]);
  pid_ = pid;
  status_.reset();
}

bool Child::Reap(bool block) {
  if (status_) return true;
  if (pid_ < 0) return false;
  int status = 0;
  rusage used{};
  pid_t r;
  do {
    r = wait4(pid_, &status, block ? 0 : WNOHANG, &used);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  usage_ = {Seconds(used.ru_utime), Seconds(used.ru_stime), used.ru_maxrss};
  return true;
}

bool Child::Alive() { return pid_ >= 0 && !Reap(false); }

void Child::Kill() {
  if (pid_ < 0 || Reap(false)) return;
  kill(pid_, SIGKILL);
  Reap(true);
}

std::optional<int> Child::Wait(Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  auto nap = std::chrono::milliseconds(1);
  while (!Reap(false)) {
    if (pid_ < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::milliseconds(20));
  }
  return status_;
}

double Child::CpuSoFar() const {
  if (pid_ < 0 || status_) return -1;
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid_, &clock) != 0 || clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long Child::PeakRssKiB() const {
  if (pid_ < 0 || status_) return -1;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// ---- Agent -------------------------------------------------------------------------------------

Agent::Agent(const std::string& binary, const std::vector<std::string>& args, const Env& env,
             const std::string& cwd) {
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
  close(in.read);
  close(out.write);
  close(err.write);
  in_ = in.write;
  outReader_ = std::thread(Drain, out.read, std::ref(out_));
  errReader_ = std::thread(Drain, err.read, std::ref(err_));
}

Agent::~Agent() {
  Kill();
  if (in_ >= 0) close(in_);
  outReader_.join();
  errReader_.join();
}

bool Agent::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(in_, bytes.data(), bytes.size());
    if (n > 0)
      bytes.remove_prefix(static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return false;
  }
  return true;
}

// ---- Peer --------------------------------------------------------------------------------------

Peer::Peer(int lineFd, const std::vector<std::string>& argv, const std::string& cwd) {
  Pipe err;
  try {
    Start(argv, {}, cwd, lineFd, lineFd, err.write);
  } catch (...) {
    close(err.read);
    close(err.write);
    throw;
  }
  close(err.write);
  errReader_ = std::thread(Drain, err.read, std::ref(err_));
}

Peer::~Peer() {
  Kill();
  errReader_.join();
}

}  // namespace bench
