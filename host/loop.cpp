// host/loop.cpp: the command loop and the dispatch of requests.
#include <cstring>

#include "host/host.h"
#include "platform/ascii.h"

namespace {

// The request collected so far. A request longer than the buffer is refused whole when its
// 0x04 comes, never cut short and acted on.
int16_t requestLength = 0;
bool requestTooLong = false;

void InvalidRequest() { PutStatus("ZOVEVERU ERROR: Invalid command"); }

// U and D: the protocol letter at index 1, a separator, the file name from index 3. A request too
// short to have a name has an empty one, never one left behind by an earlier request; a name the
// buffer cannot hold is refused, never cut and acted on.
void TransferRequest(size_t length) {
  const char* name = length > 3 ? CommandLine + 3 : "";
  while (*name == ' ') ++name;
  size_t nameLength = std::strlen(name);
  if (nameLength >= REQUEST_NAME_SIZE) {
    InvalidRequest();
    return;
  }
  std::memcpy(RequestName, name, nameLength + 1);
  char letter = CommandLine[1];  // the request's own NUL when it is a lone letter
  char message[HOST_ERROR_TEXT_SIZE];
  uint16_t failedWrite =
      PlatAsciiUpper(CommandLine[0]) == 'U'
          ? XySendCommand(RequestName, letter, LinkPort, message, sizeof message)
          : XyReceiveCommand(RequestName, letter, LinkPort, message, sizeof message);
  if (failedWrite != 0) HostFatal(message);
}

void Dispatch() {
  size_t length = std::strlen(CommandLine);
  switch (PlatAsciiUpper(CommandLine[0])) {
    case 'T':
      // Index 1 is a separator, skipped unseen. A lone T carries no text at all.
      if (length < 2) {
        InvalidRequest();
        return;
      }
      LinkWrite(reinterpret_cast<const uint8_t*>(CommandLine) + 2,
                static_cast<uint16_t>(length - 2));
      return;
    case 'U':
    case 'D':
      TransferRequest(length);
      return;
    default:
      InvalidRequest();
      return;
  }
}

void EchoPort() {
  uint8_t byte = 0;
  uint16_t count = 0;
  for (;;) {
    ComRead(LinkPort, &byte, 1, &count);
    if (count != 1) return;
    uint16_t written = 0;
    DosWrite(1, &byte, 1, &written);
  }
}

}  // namespace

void HostResetRequest() {
  requestLength = 0;
  requestTooLong = false;
}

// One pass takes every host byte already buffered, up to the end of a request, then empties the
// port. The loop naps only when there is nothing to take: a request that came whole is taken at
// once, so a receiver that answers its text at once (a boot loader's first C) finds the transfer
// already waiting, and a request costs one look at the port, not one a byte (an empty look at
// the port costs a slice of time). Port bytes that came while a request arrived are echoed before
// it is dispatched, as they would be between its bytes.
void HostLoopPass() {
  while (HostInputAvailable() > 0) {
    uint8_t byte = HostInputGetByte();
    if (byte == REQUEST_END) {
      CommandLine[requestLength] = '\0';
      bool refused = requestTooLong;
      HostResetRequest();
      EchoPort();
      if (refused)
        InvalidRequest();
      else
        Dispatch();
      return;  // the next pass starts at once
    }
    if (requestLength < static_cast<int16_t>(COMMAND_LINE_SIZE - 1))
      CommandLine[requestLength++] = static_cast<char>(byte);
    else
      requestTooLong = true;
  }
  EchoPort();
  DosSleep(1);
}

void HostCommandLoop() {
  for (;;) HostLoopPass();
}
