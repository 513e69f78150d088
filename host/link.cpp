// host/link.cpp: the services the whole program shares: the reader of standard input, status
// lines, the fatal port writers and the hold state.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/host.h"

// Links the host's standard streams to the serial port: an asynchronous one-buffer reader of
// standard input, status lines on standard output, and port writes that end in the hold when they
// fail. The reader's state is global. HostInputStart has to run once before the first byte is
// asked for; HostInputGetByte starts each later read itself.
PortContext* LinkPort = nullptr;
char StatusText[STATUS_TEXT_SIZE];
char CommandLine[COMMAND_LINE_SIZE];
char RequestName[REQUEST_NAME_SIZE];

uint8_t HostInputBuffer[HOST_INPUT_SIZE];
uint32_t HostInputSem = 0;
uint16_t HostInputResult = 0;
uint16_t HostInputCount = 0;
int16_t HostInputIndex = -1;

void HostInputStart() {
  // Set before the read starts, so that waits hold until it completes; set afterwards, it could
  // cover a completion already signalled.
  DosSemSet(&HostInputSem);
  DosReadAsync(0, &HostInputSem, &HostInputResult, HostInputBuffer, HOST_INPUT_SIZE,
               &HostInputCount);
  HostInputIndex = -1;
}

uint16_t HostInputAvailable() {
  if (HostInputIndex >= 0) return static_cast<uint16_t>(HostInputCount - HostInputIndex);
  if (DosSemWait(&HostInputSem, 0) != 0) return 0;
  // A read that gave nothing leaves index and count both 0, so no new read starts and later calls
  // return 0.
  HostInputIndex = 0;
  return HostInputCount;
}

uint8_t HostInputGetByte() {
  if (HostInputIndex < 0) {
    DosSemWait(&HostInputSem, -1);
    HostInputIndex = 0;
  }
  // Copied out before the restart, which hands the same buffer to the next read.
  uint8_t byte = HostInputBuffer[HostInputIndex++];
  if (static_cast<uint16_t>(HostInputIndex) >= HostInputCount) HostInputStart();
  return byte;
}

void PutStatusLine() {
  // Text and terminator in one write, so a host never sees half a line.
  static constexpr char kTerminator[3] = {'\n', '\r', '\0'};
  char line[STATUS_TEXT_SIZE + sizeof kTerminator];
  size_t n = strnlen(StatusText, STATUS_TEXT_SIZE - 1);
  std::memcpy(line, StatusText, n);
  std::memcpy(line + n, kTerminator, sizeof kTerminator);
  uint16_t written = 0;
  DosWrite(1, line, static_cast<uint16_t>(n + sizeof kTerminator), &written);
}

void PutStatus(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(StatusText, STATUS_TEXT_SIZE, format, args);
  va_end(args);
  PutStatusLine();
}

void HostFatal(const char* message) {
  char line[HOST_ERROR_TEXT_SIZE + 32];
  std::snprintf(line, sizeof line, "ZOVEVERU ERROR: %s\n", message);
  PlatStderrText(line);
  HoldForever();
}

void LinkWrite(const uint8_t* data, uint16_t length) {
  char message[HOST_ERROR_TEXT_SIZE];
  if (ComWrite(LinkPort, data, length, message, sizeof message) != 0) HostFatal(message);
}

void LinkPutByte(uint8_t byte) { LinkWrite(&byte, 1); }

void HoldForever() {
  for (;;) {
    while (HostInputAvailable() > 0) HostInputGetByte();
    // Once input has ended nothing is available, and this sleep keeps the loop from spinning.
    DosSleep(1000);
  }
}
