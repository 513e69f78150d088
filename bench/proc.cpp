// bench/proc.cpp: the benchmark's agent and peers, with their standard streams collected.
#include "bench/proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace bench {

namespace {

[[noreturn]] void Fail(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// Both ends are close-on-exec, so a child keeps only what it is given as a standard stream. There
// is no destructor: whoever makes a Pipe must close both ends.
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

// Runs on a reader thread and owns fd. End of file or a read error ends it, and closing the stream
// then wakes waiters that would otherwise sit out their timeout.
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
    // Set under the lock, so a waiter cannot check closed_, miss the change and then go to sleep.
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
      // The last needle.size() - 1 bytes are scanned again, since a needle may be split between
      // two appends. With 100 bytes of text and a needle of 5, the next scan starts at 96.
      scan = text_.size() - needle.size() + 1;
    }
    // Checked after the search, so text that came just before the end is still found.
    if (closed_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline)
      return std::nullopt;
  }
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
    // A constructor that throws gets no destructor call, so all six ends are closed here.
    for (int fd : {in.read, in.write, out.read, out.write, err.read, err.write}) close(fd);
    throw;
  }
  close(in.read);
  // While the bench held its own copy of this write end, the reader would never see end of file
  // and the join in the destructor would hang.
  close(out.write);
  close(err.write);
  in_ = in.write;
  outReader_ = std::thread(Drain, out.read, std::ref(out_));
  errReader_ = std::thread(Drain, err.read, std::ref(err_));
}

Agent::~Agent() {
  // The child must go first: its end closes its side of the pipes, which lets both readers finish
  // and be joined.
  Kill();
  if (in_ >= 0) close(in_);
  outReader_.join();
  errReader_.join();
}

// A write may take only part of the bytes, so the loop sends the rest. After false, some of them
// may already have gone out.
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
    // The line serves as both standard input and output. This constructor does not close lineFd,
    // whether the start succeeds or throws.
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
