// xymodem/port.cpp: the device requests the transfer commands make around a transfer.
#include "xymodem/internal.h"

// Discards pending input, and switches the line to 8N1 and back; no state is kept here, so the
// caller must carry the XySavedLine from one call to the other.
void XyFlushInput(uint16_t handle) {
  uint8_t command = 0;
  DosDevIOCtl(nullptr, &command, IOCTL_FLUSH_INPUT, IOCTL_CAT_GENERAL, handle);
}

XySavedLine XyForceLine8N1(uint16_t handle) {
  XySavedLine saved{};
  DosDevIOCtl(&saved.line, nullptr, IOCTL_GET_LINE_CONTROL, IOCTL_CAT_SERIAL, handle);
  // A line at 7 data bits gives true; one already at 8N1 gives false, and then neither function
  // sends a set request.
  saved.changed = saved.line.dataBits != 8 || saved.line.parity != PARITY_NONE ||
                  saved.line.stopBits != STOP_BITS_ONE;
  if (saved.changed) {
    // The break setting is carried over, so only the framing changes.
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
