// host/link.cpp: the open port and its fatal writer, and the status lines, which the transfer
// layer takes from the program (xymodem/services.h).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/host.h"

PortContext* LinkPort = nullptr;
char StatusText[STATUS_TEXT_SIZE];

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

void LinkWrite(const uint8_t* data, uint16_t length) {
  char message[HOST_ERROR_TEXT_SIZE];
  if (ComWrite(LinkPort, data, length, message, sizeof message) != 0) HostFatal(message);
}
