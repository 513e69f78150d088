// tests/sim/sim.h: a simulated COM device and simulated standard streams, for tests.
//
// SimComDevice registers itself under a COM name; DosOpen then opens it instead of a terminal,
// and nothing above the platform layer can tell the difference. It keeps the state the requests
// set, records every open, close, device-control request and write in order with its packets,
// counts reads, serves scripted input, and fails an open, a read or a write on demand. Time does
// not pass here: input is scripted by read counts, so tests never wait.
//
// SimHost stands in for the host: scripted chunks of standard input, captured standard output
// and standard error, and sleeps that only count.
//
// Both plug into the platform's seams for tests (PlatRegisterDevice, PlatRegisterHost), the same
// table of calls the termios driver and the real standard streams fill, and use nothing else of
// the layer. They live with the tests because only tests build them, the unit tests and the fuzz
// targets, and because they record with the standard containers the program itself does
// without; platform/ holds what the program ships.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

class SimComDevice {
 public:
  struct Request {
    enum Kind { kOpen, kClose, kIoctl, kWrite } kind;
    uint16_t category = 0;
    uint16_t function = 0;
    std::vector<uint8_t> parameter;  // what the caller passed (a write's bytes)
    std::vector<uint8_t> data;       // what the device handed back
  };

  explicit SimComDevice(int number = 1);
  ~SimComDevice();
  SimComDevice(const SimComDevice&) = delete;
  SimComDevice& operator=(const SimComDevice&) = delete;

  // Bytes that can be read once `afterReads` further reads have come up empty-handed for them.
  void Feed(std::span<const uint8_t> bytes, uint64_t afterReads = 0);
  void Feed(std::string_view bytes, uint64_t afterReads = 0);
  // Input fed but not read yet.
  size_t Pending() const { return input_.size(); }
  // Runs after every successful write, with its bytes: the place to feed a peer's replies.
  std::function<void(std::span<const uint8_t>)> onWrite;

  // Device-control requests only, each as "cat/fn" and its packets in hex, for readable checks:
  // "1/42 p=08 00 00 00", "1/62 d=07 02 00 00", "b/01 p=00". A set bit rate reaches the device
  // as its 32-bit rate: "1/41 p=80 25 00 00".
  std::vector<std::string> IoctlLog() const;
  static std::string Describe(const Request& request);
  void ClearLog();

  std::vector<Request> requests;
  std::vector<uint8_t> written;
  uint64_t reads = 0;
  uint64_t writes = 0;
  bool isOpen = false;

  // State, as the requests leave it. Defaults: 9600 bit/s, 8N1, a device control block as a
  // driver would report it before anyone configured it.
  uint8_t lineControl[LC_SIZE] = {8, 0, 0, 0};
  uint8_t dcb[DCB_SIZE] = {0x70, 0x17, 0x64, 0x00, 0x01, 0x40, 0x02, 0x00, 0x00, 0x11, 0x13};
  uint32_t bitRate = 9600;
  bool dtr = false;
  bool rts = false;

  // Faults: the error an open returns; the device-control request that is refused with
  // failCode, changing nothing (category 0: none); the read or write (counted from 1) that
  // fails, or every one from then on.
  uint16_t openError = 0;
  uint16_t refuseCategory = 0;
  uint16_t refuseFunction = 0;
  uint64_t failReadAt = 0;
  uint64_t failWriteAt = 0;
  bool failFromThenOn = false;
  uint16_t failCode = 5;
  uint32_t refusedRate = 0;  // a rate the device cannot make

 private:
  struct Arriving {
    uint64_t readNumber;  // readable from this read on
    uint8_t byte;
  };
  static uint16_t Open(void* self);
  static void Close(void* self);
  static uint16_t Read(void* self, uint8_t* buffer, uint16_t length, uint16_t* count);
  static uint16_t Write(void* self, const uint8_t* buffer, uint16_t length);
  static uint16_t Ioctl(void* self, void* data, void* parameter, uint16_t function,
                        uint16_t category);
  static uint16_t SetBitRate(void* self, uint32_t bitsPerSecond);
  static const PlatDevice kDevice;

  int number_;
  std::deque<Arriving> input_;
};

class SimHost {
 public:
  SimHost();
  ~SimHost();
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  // One chunk of standard input, as one read would deliver it (longer chunks take several).
  void Input(std::string_view chunk);
  // Standard input ends after the chunks given so far.
  void EndInput() { ended_ = true; }
  size_t PendingChunks() const { return chunks_.size(); }

  std::string out;
  std::string err;
  uint64_t sleeps = 0;
  uint64_t sleptMs = 0;
  std::function<void(uint32_t)> onSleep;

 private:
  static bool InputReady(void* self, int timeoutMs);
  static int InputRead(void* self, uint8_t* buffer, uint16_t length);
  static void OutputWrite(void* self, int stream, const uint8_t* data, size_t length);
  static void Sleep(void* self, uint32_t milliseconds);
  static const PlatHost kHost;

  std::deque<std::string> chunks_;
  bool ended_ = false;
};
