// Fixtures shared by the unit tests: the program's globals set up over simulated host streams
// and a simulated COM1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/host.h"
#include "tests/sim/sim.h"

// A status line as it reaches the host: the text, then LF CR NUL.
inline std::string Status(const std::string& text) { return text + std::string("\n\r\0", 3); }

// The program after a normal start-up on COM1 with the default characteristics.
class HostFixture : public testing::Test {
 protected:
  void SetUp() override {
    char* argv[] = {const_cast<char*>("zoveveru"), const_cast<char*>("COM1")};
    HostStartup(2, argv);
    ASSERT_TRUE(device.isOpen);
    consumed_ = host.out.size();
  }
  void TearDown() override {
    DosClose(LinkPort->deviceHandle);
    std::free(LinkPort);
    LinkPort = nullptr;
  }
  void Pass() { HostLoopPass(); }
  // Sends one request and runs a pass for each of its bytes and its 0x04.
  void Request(const std::string& text) {
    host.Input(text + "\x04");
    for (size_t i = 0; i <= text.size(); ++i) Pass();
  }
  // What reached standard output since the last call.
  std::string Output() {
    std::string fresh = host.out.substr(consumed_);
    consumed_ = host.out.size();
    return fresh;
  }
  std::string Written() const { return std::string(device.written.begin(), device.written.end()); }

  SimHost host;
  SimComDevice device{1};

 private:
  size_t consumed_ = 0;
};
