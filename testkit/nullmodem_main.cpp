// zv-nullmodem: the test suite's null modem as a program, for trying the agent by hand or from a
// script.
//
//   zv-nullmodem [--rate BPS]                 two pty ends; prints "A <path>" and "B <path>"
//   zv-nullmodem [--rate BPS] -- PEER ARGS... end A a pty, end B the peer's stdin and stdout
//
// It relays until SIGINT or SIGTERM, or until the peer ends (its exit code is then ours).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "testkit/nullmodem.h"
#include "testkit/process.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: zv-nullmodem [--rate BPS] [-- PEER-COMMAND ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t rate = 0;
  std::vector<std::string> peer;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
      rate = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--") == 0) {
      peer.assign(argv + i + 1, argv + argc);
      if (peer.empty()) return Usage();
      break;
    } else {
      return Usage();
    }
  }

  // Taken by sigtimedwait below; every thread started from here on inherits the mask, and the
  // peer gets a clean one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    zvtest::NullModem modem(zvtest::EndKind::Pty,
                            peer.empty() ? zvtest::EndKind::Pty : zvtest::EndKind::Socket);
    modem.SetRate(rate);
    std::printf("A %s\n", modem.SlavePath(zvtest::Side::A).c_str());
    std::unique_ptr<zvtest::PeerProcess> child;
    if (peer.empty())
      std::printf("B %s\n", modem.SlavePath(zvtest::Side::B).c_str());
    else
      child = std::make_unique<zvtest::PeerProcess>(modem.PeerFd(zvtest::Side::B), peer);
    std::fflush(stdout);

    const timespec tick{0, 100'000'000};
    for (;;) {
      if (sigtimedwait(&stop, nullptr, &tick) > 0) return 0;
      if (child && !child->Alive()) {
        std::fputs(child->Stderr().c_str(), stderr);
        return child->Wait(std::chrono::seconds(0)).value_or(1);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zv-nullmodem: %s\n", e.what());
    return 1;
  }
}
