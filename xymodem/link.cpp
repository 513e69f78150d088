// xymodem/link.cpp: what both commands share: the transfer's port, its writers, which remember
// the write that failed, and the line forced around a transfer; and the protocols' letters.
#include "platform/ascii.h"
#include "xymodem/internal.h"

PortContext* XyPort = nullptr;

namespace {

// The first failed write of the transfer under way: ComWrite's result and message.
constexpr uint16_t kErrorTextSize = 81;
uint16_t failedWrite = 0;
char failedWriteText[kErrorTextSize];

}  // namespace

int16_t XyLinkWrite(const uint8_t* data, uint16_t length) {
  // After one failure nothing more goes out: the line's state is unknown, and the transfer is
  // ending anyway.
  if (failedWrite != 0) return 0;
  failedWrite = ComWrite(XyPort, data, length, failedWriteText, sizeof failedWriteText);
  return failedWrite == 0 ? 1 : 0;
}

int16_t XyLinkPutByte(uint8_t byte) { return XyLinkWrite(&byte, 1); }

bool XyLinkFailed() { return failedWrite != 0; }

void XyBeginTransfer(PortContext* context) {
  XyPort = context;
  failedWrite = 0;
}

uint16_t XyEndTransfer(char* errorText, uint16_t errorTextSize) {
  if (failedWrite != 0) ComSetError(errorText, errorTextSize, failedWriteText);
  return failedWrite;
}

XySavedLine XyForceLine8N1() {
  XySavedLine saved{};
  ComGetLineControl(XyPort, &saved.line);
  saved.changed = saved.line.dataBits != 8 || saved.line.parity != PARITY_NONE ||
                  saved.line.stopBits != STOP_BITS_ONE;
  if (saved.changed) {
    LineControl forced{8, PARITY_NONE, STOP_BITS_ONE, saved.line.transmitBreak};
    ComSetLineControl(XyPort, &forced);
  }
  return saved;
}

void XyRestoreLine(const XySavedLine& saved) {
  if (saved.changed) ComSetLineControl(XyPort, &saved.line);
}

const XyProtocol* XyFindProtocol(char letter, XyWay way) {
  for (const XyProtocol& p : XyProtocols)
    if (p.letter == PlatAsciiUpper(letter) && (way == XyWay::Send ? p.sends : p.receives))
      return &p;
  return nullptr;
}
