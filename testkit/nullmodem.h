// testkit/nullmodem.h: a null-modem cable for end-to-end tests and the benchmark.
//
// Two ends, A and B, joined by a relay thread. An end is a pseudo-terminal pair (a program opens
// the slave path) or a socket pair (the far socket becomes a peer process's stdin and stdout).
// Each pty end is a pair of its own, so each side has its own termios; the relay copies between
// the masters. That leaves the line in our hands: per direction it can run at a bit rate, record
// every byte with its time, and damage the traffic on request.
//
// Directions are named by the side that writes: AtoB carries what A's program writes to B's.
// Faults are counted in bytes of their direction from the moment they are armed (n = 0 is the
// next byte the writer sends), and may be armed from the test thread at any time. A fault meant
// for a given point of a conversation is keyed on the bytes the relay takes, never on how soon
// a program answers: Insert before the byte that is the far side's answer, StopTakingAt to hold
// the line where the test must act.
#pragma once

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zvtest {

using Clock = std::chrono::steady_clock;
// How long a test waits for something that should happen. Generous: a loaded two-core machine
// running the whole suite in parallel must never make a correct program look wrong.
inline constexpr std::chrono::seconds kPatience{60};

// Until `done` holds, looking every few milliseconds; false if `timeout` passes first.
inline bool Eventually(const std::function<bool()>& done, Clock::duration timeout = kPatience) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

enum class Side { A, B };
enum class Dir { AtoB, BtoA };
constexpr Side Writer(Dir d) { return d == Dir::AtoB ? Side::A : Side::B; }
constexpr Side Reader(Dir d) { return d == Dir::AtoB ? Side::B : Side::A; }
constexpr Dir From(Side s) { return s == Side::A ? Dir::AtoB : Dir::BtoA; }
constexpr Dir Opposite(Dir d) { return d == Dir::AtoB ? Dir::BtoA : Dir::AtoB; }

enum class EndKind { Pty, Socket };

// Bytes collected from a descriptor by a reader thread, with waits on what has come so far.
class Collector {
 public:
  using Predicate = std::function<bool(const std::string&)>;
  void Append(const char* data, size_t length);
  void Close();  // the source ended
  std::string Text() const;
  std::string Take();  // what has come, leaving nothing behind
  bool Closed() const;
  // Until `done` holds for what has come, or the source ends, or `timeout` passes. Returns
  // whether `done` holds.
  bool WaitFor(const Predicate& done, Clock::duration timeout) const;
  bool WaitFor(std::string_view substring, Clock::duration timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
};

// A pseudo-terminal pair: the master, and the slave, opened here and kept open so that the master
// never sees a hang-up before the program it is meant for opens the slave. Descriptors are
// close-on-exec; the master does not block.
class Pty {
 public:
  Pty();  // throws std::system_error
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int Master() const { return master_; }
  int Slave() const { return slave_; }
  const std::string& SlavePath() const { return path_; }
  void CloseMaster();
  termios SlaveTermios() const;
  // Bytes that have reached the slave and that nobody has read yet.
  int SlaveUnread() const;
  void MakeSlaveRaw() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// An end that the test itself drives: it writes, and a reader thread collects what arrives.
class TestEnd {
 public:
  // Takes `fd` over; stops reading when the object goes.
  explicit TestEnd(int fd);
  ~TestEnd();
  TestEnd(const TestEnd&) = delete;
  TestEnd& operator=(const TestEnd&) = delete;

  // All of `bytes`, or false if the line stops taking them for `timeout`.
  bool Write(std::string_view bytes, Clock::duration timeout = kPatience) {
    return WriteSome(bytes, timeout) == bytes.size();
  }
  // How many of `bytes` went out before the line stopped taking them for `timeout`.
  size_t WriteSome(std::string_view bytes, Clock::duration timeout = kPatience);
  std::string Received() const { return in_.Text(); }
  std::string Take() { return in_.Take(); }
  bool WaitFor(std::string_view substring, Clock::duration timeout = kPatience) const {
    return in_.WaitFor(substring, timeout);
  }
  bool WaitFor(const Collector::Predicate& done, Clock::duration timeout = kPatience) const {
    return in_.WaitFor(done, timeout);
  }
  bool WaitForCount(size_t count, Clock::duration timeout = kPatience) const;
  int Fd() const { return fd_; }

 private:
  void ReadLoop();
  int fd_;
  int stop_;  // eventfd
  Collector in_;
  std::thread reader_;
};

class NullModem {
 public:
  struct Event {
    Dir dir;
    uint8_t byte;
    Clock::time_point at;
  };

  explicit NullModem(EndKind a = EndKind::Pty, EndKind b = EndKind::Pty);
  ~NullModem();
  NullModem(const NullModem&) = delete;
  NullModem& operator=(const NullModem&) = delete;

  EndKind Kind(Side s) const;
  // Pty ends: the path a program opens, and the kit's own descriptor of that slave (for
  // tcgetattr and the like; the kit never reads it).
  const std::string& SlavePath(Side s) const;
  int SlaveFd(Side s) const;
  termios SlaveTermios(Side s) const;
  int SlaveUnread(Side s) const;
  // Socket ends: the far socket, to become a peer program's standard input and output.
  int PeerFd(Side s) const;
  // The test itself takes end `s`: a pty slave is opened by its path and made raw, a socket end
  // is read and written directly. The same object on every call.
  TestEnd& Use(Side s);

  // The line. 0 bit/s: as fast as the relay runs. Otherwise 10 bit times a byte (8N1), and the
  // line is a FIFO: a byte leaves at max(its arrival, the previous byte's departure) + 10/rate.
  void SetRate(Dir d, uint32_t bitsPerSecond);
  void SetRate(uint32_t bitsPerSecond);

  // Faults. `n` counts bytes of `d` from now on, 0 being the next.
  void FlipBit(Dir d, uint64_t n, unsigned bit = 0);
  void Drop(Dir d, uint64_t n);
  void Insert(Dir d, uint64_t n, std::string bytes);  // before byte n
  void SilenceAfter(Dir d, uint64_t n);               // bytes n, n+1, ... vanish
  void ClearFaults(Dir d);
  // The relay stops reading the writer of `d`: its buffers fill and its writes block. Once this
  // returns, no further byte is taken.
  void StopTaking(Dir d);
  // The same, from byte n on: bytes 0 to n - 1 are taken and go their way, byte n and the ones
  // after wait in the writer's buffers (WaitSent(d, n) tells when the line has stopped there).
  void StopTakingAt(Dir d, uint64_t n);
  void ResumeTaking(Dir d);
  // Closes the relay's side of end `s` (the pty master, or our socket). Returns once done.
  void HangUp(Side s);

  // What the writer of `d` sent, with the time the relay took each byte, and what the reader's
  // side was given after faults, with the time it was handed over.
  std::vector<Event> Sent(Dir d) const;
  std::vector<Event> Delivered(Dir d) const;
  std::string SentBytes(Dir d) const;
  std::string DeliveredBytes(Dir d) const;
  // Both directions by the time the relay took them.
  std::vector<Event> Capture() const;
  // Bytes taken in `d` and not yet handed over.
  size_t Backlog(Dir d) const;
  bool WaitSent(Dir d, size_t count, Clock::duration timeout = kPatience) const;
  bool WaitDelivered(Dir d, size_t count, Clock::duration timeout = kPatience) const;

 private:
  struct Fault;
  struct Line;
  struct End;

  void Relay();
  void Wake() const;
  End& EndOf(Side s) const;
  void Arm(Dir d, Fault fault);
  bool WaitUntil(const std::function<bool()>& done, Clock::duration timeout) const;
  // Relay thread, under the lock.
  void Take(Dir d, const uint8_t* bytes, size_t length, Clock::time_point now);
  void Enqueue(Line& line, uint8_t byte, Clock::time_point now);
  void HandOver(Dir d, Clock::time_point now, bool& blocked);
  void CloseEnd(End& end);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::unique_ptr<End> ends_[2];
  std::unique_ptr<Line> lines_[2];
  std::vector<Event> capture_;
  int wake_ = -1;  // eventfd
  bool stopping_ = false;
  std::thread relay_;
};

}  // namespace zvtest
