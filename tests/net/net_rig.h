// tests/net/net_rig.h: what the network port tests need beside the test kit's ser2net: loopback
// sockets at ports the system picks, and a recording relay that can sit between the agent and the
// server, for what a pty cannot show (ser2net's answers).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <string>
#include <thread>

#include "tests/e2e/agent_rig.h"

namespace zvtest {

// A TCP socket bound to 127.0.0.1 at a port the system picks; listening with `backlog` unless
// negative.
inline int LoopbackSocket(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
      (backlog >= 0 && listen(fd, backlog) != 0))
    throw std::system_error(errno, std::generic_category(), "loopback socket");
  *port = ntohs(a.sin_port);
  return fd;
}

inline int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::system_error(errno, std::generic_category(), "connect");
  return fd;
}

// A relay between one client and `port`, recording what goes each way.
class RecordingRelay {
 public:
  explicit RecordingRelay(int port) : target_(port) {
    listener_ = LoopbackSocket(1, &port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int Port() const { return port_; }
  std::string ToServer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return toServer_;
  }
  std::string FromServer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fromServer_;
  }

 private:
  void Run() {
    int client = -1;
    int server = -1;
    while (!stop_) {
      pollfd fds[2] = {{client < 0 ? listener_ : client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, server < 0 ? 1 : 2, 20) <= 0) continue;
      if (client < 0) {
        client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        server = ConnectLoopback(target_);
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          stop_ = true;
          break;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          (i == 0 ? toServer_ : fromServer_).append(buffer, static_cast<size_t>(n));
        }
        (void)!write(i == 0 ? server : client, buffer, static_cast<size_t>(n));
      }
    }
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }

  int target_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string toServer_;
  std::string fromServer_;
  std::thread thread_;
};

// A COM-PORT-OPTION subnegotiation as it goes on the wire.
inline std::string Subnegotiation(uint8_t command, const std::string& value) {
  return std::string("\xff\xfa\x2c", 3) + static_cast<char>(command) + value +
         std::string("\xff\xf0", 2);
}

}  // namespace zvtest
