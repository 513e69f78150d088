// testkit/ser2net.cpp: ser2net started and found (see ser2net.h).
#include "testkit/ser2net.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zvtest {

// Starts ser2net on a port the system picks, then finds that port by matching the sockets the
// process holds against the kernel's TCP tables. The constructor writes the configuration,
// launches the server and polls ListeningPort until it gives something other than 0; only then can
// the URL be built. The IPv4 table is searched before the IPv6 one, and the first match wins.
int ListeningPort(pid_t pid) {
  std::vector<std::string> inodes;
  std::error_code error;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = std::filesystem::read_symlink(e.path(), error).string();
    // A link reads "socket:[12345]": dropping 8 characters in front and the bracket behind leaves
    // the inode, 12345. A descriptor closed meanwhile gives an empty target, which fails the
    // prefix test.
    if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A") continue;  // listening
      // The local address is hexadecimal, so "0100007F:1F90" gives port 8080.
      for (const std::string& mine : inodes)
        if (mine == inode) return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
  }
  return 0;
}

Ser2net::Ser2net(const std::string& device, bool rfc2217, const std::string& dir) {
  const std::string config = dir + "/ser2net.yaml";
  // Port 0: the system picks a free one, which is then read back from /proc.
  std::ofstream(config) << "%YAML 1.1\n---\nconnection: &port\n  accepter: "
                        << (rfc2217 ? "telnet(rfc2217),tcp" : "tcp") << ",127.0.0.1,0\n"
                        << "  connector: serialdev," << device << ",19200n81,local\n"
                        << "  options:\n    kickolduser: false\n    chardelay: false\n";
  null_ = open("/dev/null", O_RDWR | O_CLOEXEC);
  process_ = std::make_unique<PeerProcess>(
      null_, std::vector<std::string>{"/usr/sbin/ser2net", "-n", "-d", "-c", config, "-P",
                                      dir + "/ser2net.pid"});
  // The lambda stores each result in port_, so the port is already set when the wait succeeds.
  if (!Eventually([&] { return (port_ = ListeningPort(process_->Pid())) != 0; }))
    throw std::runtime_error("ser2net does not listen: " + process_->Stderr());
  url_ = std::string(rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port_);
}

Ser2net::~Ser2net() {
  // Kills and reaps the server before the descriptor it was given is closed.
  process_.reset();
  if (null_ >= 0) close(null_);
}

}  // namespace zvtest
