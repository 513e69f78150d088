// testkit/nullmodem.cpp: the null modem's pseudo-terminals, socket ends and relay.
#include "testkit/nullmodem.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <optional>
#include <system_error>

#include "testkit/setup.h"

namespace zvtest {

namespace {

// Builds a two-ended serial line for tests, in which each end is a pseudo-terminal or a socket
// pair. One relay thread reads bytes from an end, records them, applies armed faults and queues
// them with departure times, then writes the due ones to the opposite end. Callers change rates,
// faults and hang-ups under the mutex the relay holds outside its poll, and an eventfd wakes that
// poll when it must notice. TestEnd drives an end from the test itself, its own thread gathering
// input in a Collector that tests wait on.
[[noreturn]] void Fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) Fail("fcntl");
}

// The line discipline would otherwise echo, translate or line-buffer what passes through, so bytes
// would not arrive as written. With VMIN 1 and VTIME 0 a read is satisfied by a single byte, with
// no timer involved.
void MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) Fail("tcgetattr");
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) Fail("tcsetattr");
}

// Waits for `events` on `fd` until `deadline`; false when it passes first.
bool PollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The cast drops fractions of a millisecond, so one is added back below to avoid waking just
    // short of the deadline: 40.6 ms left polls for 41. Long waits are cut into slices of 1000 ms,
    // which also keeps the value within int.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    // Hang-up and error conditions count as ready too; the caller's next read or write finds out
    // which it was.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// While a writer is held back by the line's rate, the relay keeps only this much of its output,
// so the writer feels the line's pace through its own buffers as it would through a UART's.
constexpr size_t kThrottledBacklog = 64;
// Cap for an unpaced line: once 1 MiB is queued, the relay stops reading the writer until some has
// been handed over.
constexpr size_t kBacklog = size_t{1} << 20;
constexpr size_t kChunk = 4096;

}  // namespace

// ---- Collector ---------------------------------------------------------------------------------

void Collector::Append(const char* data, size_t length) {
  {
    std::lock_guard lock(mutex_);
    text_.append(data, length);
  }
  changed_.notify_all();
}

// Marks the end of input. Waiters wake at once instead of sitting out their timeout, and text
// gathered so far stays readable.
void Collector::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::string Collector::Text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

// Swapping under the lock empties the store in one step, so bytes appended concurrently land
// either in this result or in the next one.
std::string Collector::Take() {
  std::lock_guard lock(mutex_);
  std::string taken;
  taken.swap(text_);
  return taken;
}

bool Collector::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// The predicate runs with mutex_ held, so it must work on the string it is given and not call back
// into this Collector. It is asked once more after the wait, so text that satisfies it counts even
// if the input has closed.
bool Collector::WaitFor(const Predicate& done, Clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, Clock::now() + timeout, [&] { return closed_ || done(text_); });
  return done(text_);
}

bool Collector::WaitFor(std::string_view substring, Clock::duration timeout) const {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // Each look searches only what came since the last one, so a wait on a transfer's many status
  // lines costs linear time.
  size_t scan = 0;
  for (;;) {
    if (text_.size() < scan) scan = 0;  // taken meanwhile
    if (text_.size() >= scan + substring.size()) {
      if (text_.find(substring, scan) != std::string::npos) return true;
      // Keeps the last size-1 characters in play, since a match may straddle two appends. With 10
      // characters held and a substring of 4, the next search starts at 7, and characters 7 to 9
      // can still begin a match.
      scan = text_.size() - substring.size() + 1;
    }
    // Tested after the search, so a match in the final text is still found once the input has
    // closed.
    if (closed_) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline)
      return false;
  }
}

// ---- Pty ---------------------------------------------------------------------------------------

Pty::Pty() {
  PrepareTestProcess();
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) Fail("posix_openpt");
  char name[128];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
    // close may overwrite errno, and Fail reports whatever errno holds, so the original error is
    // kept across it. The destructor does not run when a constructor throws, hence the explicit
    // close.
    int e = errno;
    close(master_);
    errno = e;
    Fail("pty set-up");
  }
  path_ = name;
  // Holding a slave descriptor for the object's lifetime keeps the master from seeing a hang-up
  // whenever a program under test closes the path and opens it again.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave_ < 0) {
    int e = errno;
    close(master_);
    errno = e;
    Fail("open pty slave");
  }
  SetNonBlocking(master_);
}

Pty::~Pty() {
  CloseMaster();
  if (slave_ >= 0) close(slave_);
}

// Can be called repeatedly: the descriptor is set to -1, so the destructor does not close a number
// that may since have been reused.
void Pty::CloseMaster() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

// Settings belong to the terminal and not to one descriptor, so this shows what a program set
// through its own open of the path.
termios Pty::SlaveTermios() const {
  termios t{};
  if (tcgetattr(slave_, &t) != 0) Fail("tcgetattr");
  return t;
}

int Pty::SlaveUnread() const {
  int n = 0;
  if (ioctl(slave_, FIONREAD, &n) != 0) Fail("FIONREAD");
  return n;
}

void Pty::MakeSlaveRaw() const { MakeRaw(slave_); }

// ---- TestEnd -----------------------------------------------------------------------------------

TestEnd::TestEnd(int fd) : fd_(fd), stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  PrepareTestProcess();
  if (stop_ < 0) Fail("eventfd");
  SetNonBlocking(fd_);
  reader_ = std::thread(&TestEnd::ReadLoop, this);
}

// The reader polls without a timeout, so the eventfd write is what gets it out. Both descriptors
// may be closed only after the join, while no thread can be using them.
TestEnd::~TestEnd() {
  uint64_t one = 1;
  (void)!write(stop_, &one, sizeof one);
  reader_.join();
  close(stop_);
  close(fd_);
}

void TestEnd::ReadLoop() {
  char buffer[kChunk];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Stop is looked at before the data, so input still unread at destruction is left behind.
    if (p[1].revents != 0) break;
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      in_.Append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    } else {
      break;  // end of input, or the line hung up
    }
  }
  // Reached on every way out of the loop, so nobody keeps waiting for input that can no longer
  // come.
  in_.Close();
}

// The timeout limits a stall and not the whole transfer, as each successful write moves the
// deadline. On a stall or an error the result is smaller than bytes.size() and tells how much was
// accepted.
size_t TestEnd::WriteSome(std::string_view bytes, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      deadline = Clock::now() + timeout;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!PollUntil(fd_, POLLOUT, deadline)) break;
    } else {
      break;
    }
  }
  return done;
}

// Counts text currently held, so bytes removed earlier with Take do not contribute.
bool TestEnd::WaitForCount(size_t count, Clock::duration timeout) const {
  return in_.WaitFor([count](const std::string& t) { return t.size() >= count; }, timeout);
}

// ---- NullModem ---------------------------------------------------------------------------------

struct NullModem::Fault {
  enum Kind { kFlip, kDrop, kInsert, kSilence } kind;
  uint64_t at;  // byte index of the direction, absolute once armed
  uint8_t mask = 0;
  std::string bytes;
};

struct NullModem::Line {
  struct Pending {
    uint8_t byte;
    Clock::time_point departs;
  };
  uint32_t rate = 0;
  bool stopTaking = false;
  uint64_t stopAt = UINT64_MAX;  // byte index: taken up to it, not beyond
  uint64_t taken = 0;
  std::vector<Fault> faults;
  std::deque<Pending> queue;
  Clock::time_point lastDeparture{};
  std::vector<Event> sent;
  std::vector<Event> delivered;

  // How many bytes the relay may take from the writer now.
  size_t Room() const {
    if (stopTaking || taken >= stopAt) return 0;
    size_t limit = rate != 0 ? kThrottledBacklog : kBacklog;
    size_t room = queue.size() < limit ? limit - queue.size() : 0;
    return static_cast<size_t>(std::min<uint64_t>(room, stopAt - taken));
  }
};

struct NullModem::End {
  EndKind kind = EndKind::Pty;
  std::unique_ptr<Pty> pty;
  // For a pty this is borrowed from the Pty, which must do the closing; for a socket it is owned
  // here.
  int relayFd = -1;  // the pty master or our socket; -1 once hung up
  int peerFd = -1;   // socket ends: the far socket
  bool ended = false;  // its writer is gone: nothing more to read
  std::unique_ptr<TestEnd> test;
};

NullModem::NullModem(EndKind a, EndKind b) {
  PrepareTestProcess();
  EndKind kinds[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    auto end = std::make_unique<End>();
    end->kind = kinds[i];
    if (kinds[i] == EndKind::Pty) {
      end->pty = std::make_unique<Pty>();
      end->relayFd = end->pty->Master();
    } else {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
      end->relayFd = fds[0];
      end->peerFd = fds[1];
      SetNonBlocking(end->relayFd);
    }
    ends_[i] = std::move(end);
    // lines_[i] carries what is read from ends_[i]. Both arrays and wake_ must be filled before
    // the relay thread starts, since it uses them straight away.
    lines_[i] = std::make_unique<Line>();
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) Fail("eventfd");
  relay_ = std::thread(&NullModem::Relay, this);
}

// The relay is stopped and joined first, because it works on the descriptors closed below. Each
// TestEnd then joins its own reader before its end goes.
NullModem::~NullModem() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  Wake();
  relay_.join();
  for (auto& end : ends_) {
    end->test.reset();
    CloseEnd(*end);
    if (end->peerFd >= 0) close(end->peerFd);
  }
  close(wake_);
}

NullModem::End& NullModem::EndOf(Side s) const { return *ends_[s == Side::A ? 0 : 1]; }

// The eventfd adds up writes, so several calls before the relay's next pass cost it one wake-up.
void NullModem::Wake() const {
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

EndKind NullModem::Kind(Side s) const { return EndOf(s).kind; }

const std::string& NullModem::SlavePath(Side s) const {
  End& e = EndOf(s);
  if (!e.pty) throw std::logic_error("not a pty end");
  return e.pty->SlavePath();
}

int NullModem::SlaveFd(Side s) const {
  End& e = EndOf(s);
  if (!e.pty) throw std::logic_error("not a pty end");
  return e.pty->Slave();
}

termios NullModem::SlaveTermios(Side s) const {
  End& e = EndOf(s);
  if (!e.pty) throw std::logic_error("not a pty end");
  return e.pty->SlaveTermios();
}

int NullModem::SlaveUnread(Side s) const {
  End& e = EndOf(s);
  if (!e.pty) throw std::logic_error("not a pty end");
  return e.pty->SlaveUnread();
}

int NullModem::PeerFd(Side s) const {
  End& e = EndOf(s);
  if (e.peerFd < 0) throw std::logic_error("not a socket end");
  return e.peerFd;
}

// Creates the test's end on first use and returns the same one afterwards.
TestEnd& NullModem::Use(Side s) {
  End& e = EndOf(s);
  if (e.test) return *e.test;
  int fd = -1;
  if (e.pty) {
    fd = open(e.pty->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) Fail("open pty slave");
    MakeRaw(fd);
  } else {
    // TestEnd closes the descriptor it is given, so it gets a duplicate and the one PeerFd returns
    // stays open. The two share file status flags, so non-blocking mode applies to both.
    fd = fcntl(e.peerFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) Fail("dup");
  }
  e.test = std::make_unique<TestEnd>(fd);
  return *e.test;
}

// Applies to bytes queued from now on; those already queued keep their departure times. 0 removes
// the pacing.
void NullModem::SetRate(Dir d, uint32_t bitsPerSecond) {
  {
    std::lock_guard lock(mutex_);
    lines_[static_cast<int>(d)]->rate = bitsPerSecond;
  }
  Wake();
}

void NullModem::SetRate(uint32_t bitsPerSecond) {
  SetRate(Dir::AtoB, bitsPerSecond);
  SetRate(Dir::BtoA, bitsPerSecond);
}

// Callers count from the moment of arming. If 100 bytes have been taken, position 5 becomes index
// 105, the sixth byte from now.
void NullModem::Arm(Dir d, Fault fault) {
  {
    std::lock_guard lock(mutex_);
    Line& line = *lines_[static_cast<int>(d)];
    fault.at += line.taken;
    line.faults.push_back(std::move(fault));
  }
  Wake();
}

void NullModem::FlipBit(Dir d, uint64_t n, unsigned bit) {
  // The bit number wraps at 8: bit 3 gives mask 0x08, and bit 9 acts as bit 1.
  Arm(d, {Fault::kFlip, n, static_cast<uint8_t>(1u << (bit & 7)), {}});
}
void NullModem::Drop(Dir d, uint64_t n) { Arm(d, {Fault::kDrop, n, 0, {}}); }
// The extra bytes go in ahead of byte n, so they appear once that byte has been read from the
// writer.
void NullModem::Insert(Dir d, uint64_t n, std::string bytes) {
  Arm(d, {Fault::kInsert, n, 0, std::move(bytes)});
}
// Lets n more bytes through and swallows the rest, still recording them as sent. ClearFaults ends
// the silence.
void NullModem::SilenceAfter(Dir d, uint64_t n) { Arm(d, {Fault::kSilence, n, 0, {}}); }

void NullModem::ClearFaults(Dir d) {
  std::lock_guard lock(mutex_);
  lines_[static_cast<int>(d)]->faults.clear();
}

// Bytes already queued are still delivered; only reading from the writer stops, so its output
// collects in the kernel's buffers.
void NullModem::StopTaking(Dir d) {
  std::lock_guard lock(mutex_);
  lines_[static_cast<int>(d)]->stopTaking = true;
  // The relay reads only under the lock and looks at the flag first: nothing more is taken.
}

void NullModem::StopTakingAt(Dir d, uint64_t n) {
  {
    std::lock_guard lock(mutex_);
    Line& line = *lines_[static_cast<int>(d)];
    line.stopAt = line.taken + n;
  }
  Wake();
}

void NullModem::ResumeTaking(Dir d) {
  {
    std::lock_guard lock(mutex_);
    Line& line = *lines_[static_cast<int>(d)];
    line.stopTaking = false;
    line.stopAt = UINT64_MAX;
  }
  Wake();
}

// Bytes already taken from this side still reach the other, while those queued towards it are
// discarded on the relay's next pass.
void NullModem::HangUp(Side s) {
  {
    std::lock_guard lock(mutex_);
    // The relay may be polling the descriptor; it touches one only under the lock and only while
    // relayFd names it, so closing here is safe.
    CloseEnd(EndOf(s));
  }
  Wake();
}

void NullModem::CloseEnd(End& end) {
  if (end.relayFd < 0) return;
  // Going through the Pty also resets its own copy of the descriptor, so its destructor does not
  // close it a second time.
  if (end.pty)
    end.pty->CloseMaster();
  else
    close(end.relayFd);
  end.relayFd = -1;
  end.ended = true;
}

std::vector<NullModem::Event> NullModem::Sent(Dir d) const {
  std::lock_guard lock(mutex_);
  return lines_[static_cast<int>(d)]->sent;
}

std::vector<NullModem::Event> NullModem::Delivered(Dir d) const {
  std::lock_guard lock(mutex_);
  return lines_[static_cast<int>(d)]->delivered;
}

namespace {
std::string BytesOf(const std::vector<NullModem::Event>& events) {
  std::string s;
  s.reserve(events.size());
  for (const auto& e : events) s += static_cast<char>(e.byte);
  return s;
}
}  // namespace

std::string NullModem::SentBytes(Dir d) const { return BytesOf(Sent(d)); }
std::string NullModem::DeliveredBytes(Dir d) const { return BytesOf(Delivered(d)); }

// Both directions in one list, in the order the relay read them and before faults are applied.
std::vector<NullModem::Event> NullModem::Capture() const {
  std::lock_guard lock(mutex_);
  return capture_;
}

size_t NullModem::Backlog(Dir d) const {
  std::lock_guard lock(mutex_);
  return lines_[static_cast<int>(d)]->queue.size();
}

// done runs with mutex_ held. It has to read state directly, as the two waits below do, and not
// call the accessors that take the lock.
bool NullModem::WaitUntil(const std::function<bool()>& done, Clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, Clock::now() + timeout, done);
}

bool NullModem::WaitSent(Dir d, size_t count, Clock::duration timeout) const {
  const Line& line = *lines_[static_cast<int>(d)];
  return WaitUntil([&] { return line.sent.size() >= count; }, timeout);
}

bool NullModem::WaitDelivered(Dir d, size_t count, Clock::duration timeout) const {
  const Line& line = *lines_[static_cast<int>(d)];
  return WaitUntil([&] { return line.delivered.size() >= count; }, timeout);
}

// ---- The relay thread --------------------------------------------------------------------------

void NullModem::Enqueue(Line& line, uint8_t byte, Clock::time_point now) {
  // A byte starts when the previous one has left, or now if the line is idle. A byte takes ten bit
  // times, so at 9600 bit/s that is 1,041,666 ns, and three bytes taken together leave after about
  // 1.04, 2.08 and 3.12 ms. With rate 0 a byte still waits behind slower ones queued earlier,
  // which keeps the order.
  Clock::time_point departs = std::max(now, line.lastDeparture);
  if (line.rate != 0) departs += std::chrono::nanoseconds(10'000'000'000LL / line.rate);
  line.lastDeparture = departs;
  line.queue.push_back({byte, departs});
}

// Called with mutex_ held. Bytes are recorded as the writer sent them, before any fault alters the
// copy that is queued.
void NullModem::Take(Dir d, const uint8_t* bytes, size_t length, Clock::time_point now) {
  Line& line = *lines_[static_cast<int>(d)];
  for (size_t k = 0; k < length; ++k) {
    uint64_t index = line.taken++;
    Event event{d, bytes[k], now};
    line.sent.push_back(event);
    capture_.push_back(event);

    bool silenced = false;
    bool dropped = false;
    uint8_t byte = bytes[k];
    for (const Fault& f : line.faults) {
      // Silence covers its index and everything after, whereas the other kinds match one index
      // exactly.
      if (f.kind == Fault::kSilence && index >= f.at) silenced = true;
      if (f.at != index) continue;
      if (f.kind == Fault::kDrop) dropped = true;
      if (f.kind == Fault::kFlip) byte = static_cast<uint8_t>(byte ^ f.mask);
    }
    // Silence wins over the rest, so an insertion at a silenced position is swallowed too.
    if (silenced) continue;
    // Insertions are queued before the byte itself, and a drop at the same index does not cancel
    // them; the two together replace the byte.
    for (const Fault& f : line.faults)
      if (f.kind == Fault::kInsert && f.at == index)
        for (char c : f.bytes) Enqueue(line, static_cast<uint8_t>(c), now);
    if (!dropped) Enqueue(line, byte, now);
  }
}

// Writes out what is due and returns with blocked set if the reader's buffer is full, which tells
// Relay to wait for room instead of time. Called with mutex_ held.
void NullModem::HandOver(Dir d, Clock::time_point now, bool& blocked) {
  Line& line = *lines_[static_cast<int>(d)];
  End& sink = EndOf(Reader(d));
  if (sink.relayFd < 0) {
    line.queue.clear();  // nobody is there to take it
    return;
  }
  uint8_t buffer[kChunk];
  while (!line.queue.empty() && line.queue.front().departs <= now) {
    size_t n = 0;
    for (auto it = line.queue.begin();
         it != line.queue.end() && n < kChunk && it->departs <= now; ++it)
      buffer[n++] = it->byte;
    ssize_t w = sink.pty ? write(sink.relayFd, buffer, n)
                         : send(sink.relayFd, buffer, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      // A write may accept only part of the buffer. Just that part is logged and removed, and the
      // rest is gathered again on the next turn.
      for (ssize_t i = 0; i < w; ++i) line.delivered.push_back({d, buffer[i], now});
      line.queue.erase(line.queue.begin(), line.queue.begin() + w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      blocked = true;
      return;
    }
    line.queue.clear();  // the reader's side is gone
    return;
  }
}

void NullModem::Relay() {
  std::unique_lock lock(mutex_);
  uint8_t buffer[kChunk];
  while (!stopping_) {
    Clock::time_point now = Clock::now();
    bool blocked[2] = {false, false};
    HandOver(Dir::AtoB, now, blocked[0]);
    HandOver(Dir::BtoA, now, blocked[1]);

    pollfd fds[3] = {{wake_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    std::optional<Clock::time_point> due;
    for (Side s : {Side::A, Side::B}) {
      End& e = EndOf(s);
      int i = s == Side::A ? 0 : 1;
      if (e.relayFd < 0) continue;
      const Line& out = *lines_[static_cast<int>(From(s))];
      const Line& in = *lines_[static_cast<int>(Opposite(From(s)))];
      short events = 0;
      if (!e.ended && out.Room() > 0) events |= POLLIN;
      bool blockedIn = blocked[s == Side::A ? 1 : 0];
      if (blockedIn)
        events |= POLLOUT;
      else if (!in.queue.empty() && (!due || in.queue.front().departs < *due))
        due = in.queue.front().departs;
      if (events != 0) fds[1 + i] = {e.relayFd, events, 0};
    }
    changed_.notify_all();

    lock.unlock();
    timespec wait{};
    if (due) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*due - Clock::now()).count();
      if (ns < 0) ns = 0;
      wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    int r = ppoll(fds, 3, due ? &wait : nullptr, nullptr);
    lock.lock();
    if (r < 0) continue;  // EINTR
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      (void)!read(wake_, &count, sizeof count);
    }

    now = Clock::now();
    for (Side s : {Side::A, Side::B}) {
      End& e = EndOf(s);
      const pollfd& p = fds[s == Side::A ? 1 : 2];
      // Everything may have changed while the lock was free: a hang-up, a stop.
      if (p.fd < 0 || p.fd != e.relayFd || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Dir d = From(s);
      Line& line = *lines_[static_cast<int>(d)];
      if (e.ended || line.Room() == 0) continue;
      ssize_t n = read(e.relayFd, buffer, std::min(sizeof buffer, line.Room()));
      if (n > 0)
        Take(d, buffer, static_cast<size_t>(n), now);
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        e.ended = true;  // the socket's peer shut down, or the pty lost its last slave
    }
  }
  changed_.notify_all();
}

}  // namespace zvtest
