// testkit/ser2net.h: Debian's ser2net as a network serial server for tests and the benchmark:
// started with a configuration of its own, on loopback, at a port it picks itself, serving one
// device (a pty end of a null modem) through one accepter, RFC 2217 or raw TCP.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "testkit/process.h"

namespace zvtest {

// The port of a TCP socket that process `pid` listens on, or 0.
int ListeningPort(pid_t pid);

class Ser2net {
 public:
  // Writes its configuration into `dir`; throws std::runtime_error if it does not listen within
  // kPatience.
  Ser2net(const std::string& device, bool rfc2217, const std::string& dir);
  ~Ser2net();
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  int Port() const { return port_; }
  // The address the agent is given: rfc2217://127.0.0.1:PORT or tcp://127.0.0.1:PORT.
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

}  // namespace zvtest
