// host/input.cpp: standard input: the asynchronous reader the command loop takes its bytes from,
// the request buffers they are collected in, and the hold, which after a fatal error does nothing
// but read and discard them.
#include <cstdio>

#include "host/host.h"

char CommandLine[COMMAND_LINE_SIZE];
char RequestName[REQUEST_NAME_SIZE];

uint8_t HostInputBuffer[HOST_INPUT_SIZE];
uint32_t HostInputSem = 0;
uint16_t HostInputResult = 0;
uint16_t HostInputCount = 0;
int16_t HostInputIndex = -1;

void HostInputStart() {
  DosSemSet(&HostInputSem);
  DosReadAsync(0, &HostInputSem, &HostInputResult, HostInputBuffer, HOST_INPUT_SIZE,
               &HostInputCount);
  HostInputIndex = -1;
}

uint16_t HostInputAvailable() {
  if (HostInputIndex >= 0) return static_cast<uint16_t>(HostInputCount - HostInputIndex);
  if (DosSemWait(&HostInputSem, 0) != 0) return 0;
  HostInputIndex = 0;
  return HostInputCount;
}

uint8_t HostInputGetByte() {
  if (HostInputIndex < 0) {
    DosSemWait(&HostInputSem, -1);
    HostInputIndex = 0;
  }
  uint8_t byte = HostInputBuffer[HostInputIndex++];
  if (static_cast<uint16_t>(HostInputIndex) >= HostInputCount) HostInputStart();
  return byte;
}

void HostFatal(const char* message) {
  char line[HOST_ERROR_TEXT_SIZE + 32];
  std::snprintf(line, sizeof line, "ZOVEVERU ERROR: %s\n", message);
  PlatStderrText(line);
  HoldForever();
}

void HoldForever() {
  for (;;) {
    while (HostInputAvailable() > 0) HostInputGetByte();
    DosSleep(1000);
  }
}
