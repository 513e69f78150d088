// xymodem/link.cpp: the transfer's port: its writers, which remember the write that failed, and
// the device requests the commands make around a transfer.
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

void XyFlushInput(uint16_t handle) {
  uint8_t command = 0;
  DosDevIOCtl(nullptr, &command, IOCTL_FLUSH_INPUT, IOCTL_CAT_GENERAL, handle);
}

XySavedLine XyForceLine8N1(uint16_t handle) {
  XySavedLine saved{};
  DosDevIOCtl(&saved.line, nullptr, IOCTL_GET_LINE_CONTROL, IOCTL_CAT_SERIAL, handle);
  saved.changed = saved.line.dataBits != 8 || saved.line.parity != PARITY_NONE ||
                  saved.line.stopBits != STOP_BITS_ONE;
  if (saved.changed) {
    LineControl forced{8, PARITY_NONE, STOP_BITS_ONE, saved.line.transmitBreak};
    DosDevIOCtl(nullptr, &forced, IOCTL_SET_LINE_CONTROL, IOCTL_CAT_SERIAL, handle);
  }
  return saved;
}

void XyRestoreLine(uint16_t handle, const XySavedLine& saved) {
  if (!saved.changed) return;
  LineControl line = saved.line;
  DosDevIOCtl(nullptr, &line, IOCTL_SET_LINE_CONTROL, IOCTL_CAT_SERIAL, handle);
}
