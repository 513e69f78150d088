// tests/net/net_rig.h: a network serial port for end-to-end tests: Debian's ser2net, started with
// a configuration of its own on loopback at a port it picks, serving end A of a null modem (a
// pty), the agent on rfc2217:// or tcp:// to it, lrzsz or the test on end B; and a recording relay
// that can sit between the agent and the server, for what a pty cannot show (ser2net's answers).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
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

// The port of the one TCP socket that process `pid` listens on, or 0.
inline int ListeningPort(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code error;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = std::filesystem::read_symlink(e.path(), error).string();
    if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A") continue;  // listening
      for (const std::string& mine : inodes)
        if (mine == inode) return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
  }
  return 0;
}

// ser2net serving `device` through one accepter: RFC 2217 or raw TCP.
class Ser2net {
 public:
  Ser2net(const std::string& device, bool rfc2217, const ScratchDir& dir, const std::string& name = "ser2net") {
    const std::string config = dir / (name + ".yaml");
    std::ofstream(config) << "%YAML 1.1\n---\nconnection: &port\n  accepter: "
                          << (rfc2217 ? "telnet(rfc2217),tcp" : "tcp") << ",127.0.0.1,0\n"
                          << "  connector: serialdev," << device << ",19200n81,local\n"
                          << "  options:\n    kickolduser: false\n";
    null_ = open("/dev/null", O_RDWR | O_CLOEXEC);
    process_ = std::make_unique<PeerProcess>(
        null_, std::vector<std::string>{"/usr/sbin/ser2net", "-n", "-d", "-c", config, "-P",
                                        dir / (name + ".pid")});
    Eventually([&] { return (port_ = ListeningPort(process_->Pid())) != 0; });
    url_ = std::string(rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port_);
  }
  ~Ser2net() {
    process_.reset();
    close(null_);
  }
  int Port() const { return port_; }
  const std::string& Url() const { return url_; }
  // Ends the server at once, as a machine switched off would, closing its connections.
  void Kill() { process_->Kill(); }
  std::string Log() const { return process_->Stderr(); }

 private:
  int null_ = -1;
  int port_ = 0;
  std::string url_;
  std::unique_ptr<PeerProcess> process_;
};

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
