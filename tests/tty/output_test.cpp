// Standard output through the real host side: what a host reading the agent's pipe gets, write
// by write. Standard output and standard error are pointed at one SOCK_SEQPACKET socket, which
// keeps every write(2) a record of its own and both streams in one order.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comport/comport.h"
#include "testkit/testkit.h"
#include "tests/tty/hooks.h"

namespace {

// Longer than any spacing the output keeps between writes.
constexpr auto kQuietSpell = std::chrono::milliseconds(60);

std::string StatusLine(const std::string& text) { return text + std::string("\n\r\0", 3); }

class OutputTest : public testing::Test {
 protected:
  OutputTest() {
    std::fflush(stdout);
    std::fflush(stderr);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets_), 0);
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    dup2(sockets_[0], 1);
    dup2(sockets_[0], 2);
    PlatRegisterHost(nullptr, nullptr);
  }
  ~OutputTest() override {
    DosSleep(0);  // nothing held back for the next test
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
    close(sockets_[0]);
    close(sockets_[1]);
  }

  void Out(const std::string& text) {
    uint16_t written = 0;
    ASSERT_EQ(DosWrite(1, text.data(), static_cast<uint16_t>(text.size()), &written), 0);
    ASSERT_EQ(written, text.size());
  }

  // The writes that have reached the host so far, one string each.
  std::vector<std::string> Received() {
    std::vector<std::string> writes;
    static char buffer[65536];
    for (;;) {
      ssize_t n = recv(sockets_[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) return writes;
      writes.emplace_back(buffer, static_cast<size_t>(n));
    }
  }

  void HoldAndWaitOnTheLine() {
    zvtest::Pty pty;
    setenv("ZOVEVERU_COM2", pty.SlavePath().c_str(), 1);
    PortContext context{};
    char message[81] = {};
    ASSERT_EQ(ComOpen(message, sizeof message, "COM2 9600", &context), 0) << message;
    unsetenv("ZOVEVERU_COM2");

    std::this_thread::sleep_for(kQuietSpell);
    const std::string held = StatusLine("XY send: Waiting for remote");
    Out(StatusLine("XY send: 3 total packets"));
    Out(held);
    auto heldAt = std::chrono::steady_clock::now();
    EXPECT_EQ(Received().size(), 1u);
    std::string arrived;
    auto arrivedAt = heldAt;
    std::thread host([&] {
      pollfd p{sockets_[1], POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) return;
      char buffer[256];
      ssize_t n = recv(sockets_[1], buffer, sizeof buffer, 0);
      arrivedAt = std::chrono::steady_clock::now();
      if (n > 0) arrived.assign(buffer, static_cast<size_t>(n));
    });
    // The first empty read is free; the ones after it sleep for the slices they owe.
    while (std::chrono::steady_clock::now() - heldAt < std::chrono::milliseconds(200)) {
      uint8_t byte = 0;
      uint16_t count = 0;
      ComRead(&context, &byte, 1, &count);
      EXPECT_EQ(count, 0);
    }
    host.join();
    EXPECT_EQ(arrived, held);
    // 20 ms held at most; a read that waited out its own tenth of a second first would take 100.
    EXPECT_LT(arrivedAt - heldAt, std::chrono::milliseconds(90));
    DosClose(context.deviceHandle);
  }

  int sockets_[2] = {-1, -1};
  int savedOut_ = -1;
  int savedErr_ = -1;
};

TEST_F(OutputTest, ALineAfterAQuietSpellGoesOutAtOnce) {
  std::this_thread::sleep_for(kQuietSpell);
  Out(StatusLine("XY send: Packet 1"));
  EXPECT_EQ(Received(), std::vector<std::string>{StatusLine("XY send: Packet 1")});
}

// A fast transfer's status lines and an echo's single bytes: gathered into far fewer writes,
// every one of them made of whole DosWrites, nothing lost, nothing reordered.
TEST_F(OutputTest, ABurstIsGatheredIntoWholeWrites) {
  std::this_thread::sleep_for(kQuietSpell);
  std::string all;
  std::vector<size_t> ends;  // where each DosWrite ends in `all`
  for (int i = 1; i <= 400; ++i) {
    std::string piece = i % 7 == 0 ? std::string(1, static_cast<char>(i)) :
                                     StatusLine("XY receive: Packet " + std::to_string(i));
    Out(piece);
    all += piece;
    ends.push_back(all.size());
  }
  DosSleep(0);

  std::vector<std::string> writes = Received();
  std::string joined;
  for (const std::string& w : writes) {
    EXPECT_LE(w.size(), 4096u);
    joined += w;
    EXPECT_TRUE(std::binary_search(ends.begin(), ends.end(), joined.size()))
        << "a write ends inside a DosWrite, at byte " << joined.size();
  }
  EXPECT_EQ(joined, all);
  EXPECT_LT(writes.size(), 50u);
}

TEST_F(OutputTest, AWriteLargerThanTheBufferGoesWholeAfterWhatWasHeld) {
  std::this_thread::sleep_for(kQuietSpell);
  Out("a");
  Out("b");
  std::string large(5000, 'x');
  Out(large);
  EXPECT_EQ(Received(), (std::vector<std::string>{"a", "b", large}));
}

// Standard error comes after the standard output written before it, held or not.
TEST_F(OutputTest, StandardErrorWaitsForHeldOutput) {
  std::this_thread::sleep_for(kQuietSpell);
  Out("first");
  Out("held");
  PlatStderrText("ZOVEVERU ERROR: failed to open serial port\n");
  EXPECT_EQ(Received(), (std::vector<std::string>{"first", "held",
                                                  "ZOVEVERU ERROR: failed to open serial port",
                                                  "\r\n"}));
}

// A transfer waiting for its peer's reply sleeps in the port's read; the line it wrote just
// before must reach the host during that wait, not after it, and within the spacing: a host may
// wait for a sender's "Waiting for remote" before it starts the receiver, and nothing comes on
// the line until it does. Both where the read waits on the port's second descriptor and where a
// terminal that allows one open leaves it to poll.
TEST_F(OutputTest, HeldOutputGoesOutWhileAReadWaitsOnTheLine) {
  for (bool oneOpen : {false, true}) {
    SCOPED_TRACE(oneOpen ? "one open" : "two opens");
    if (oneOpen && !zvtest::kTestHooks) continue;
    if (oneOpen) setenv("ZOVEVERU_ONE_OPEN", "1", 1);
    HoldAndWaitOnTheLine();
    unsetenv("ZOVEVERU_ONE_OPEN");
  }
}

}  // namespace
