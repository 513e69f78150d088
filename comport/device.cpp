// comport/device.cpp: opening, configuring, reading and writing the COM device.
#include <cstring>

#include "comport/comport.h"
#include "platform/ascii.h"

namespace {

// Opens a port in stages: the name word is cut from the specification and checked, the remaining
// text is parsed, and only then is the device opened and configured, so bad text never reaches it.
// The handle stored in the caller's context carries the open port to the read, write and record
// calls, and no other state is kept. Device settings are read, changed in the named fields and
// written back, so what the text leaves out keeps the device's own value. Failures come back as
// codes, with a message where the call takes a buffer.
constexpr uint16_t kOpenIfExists = 0x0001;
constexpr uint16_t kReadWriteDenyAll = 0x0012;
// Counted in hundredths of a second, so 3000 makes 30 s.
constexpr uint16_t kWriteTimeout30s = 3000;

// The requests on records, by handle: the open's and a transfer's. A set is handed a copy, since
// the request's packet is not declared read-only.
uint16_t GetLineControl(uint16_t handle, LineControl& line) {
  return DosDevIOCtl(&line, nullptr, IOCTL_GET_LINE_CONTROL, IOCTL_CAT_SERIAL, handle);
}

uint16_t SetLineControl(uint16_t handle, LineControl line) {
  return DosDevIOCtl(nullptr, &line, IOCTL_SET_LINE_CONTROL, IOCTL_CAT_SERIAL, handle);
}

uint16_t GetDeviceControlBlock(uint16_t handle, DeviceControlBlock& dcb) {
  return DosDevIOCtl(&dcb, nullptr, IOCTL_GET_DCB, IOCTL_CAT_SERIAL, handle);
}

uint16_t SetDeviceControlBlock(uint16_t handle, DeviceControlBlock dcb) {
  return DosDevIOCtl(nullptr, &dcb, IOCTL_SET_DCB, IOCTL_CAT_SERIAL, handle);
}

uint16_t FlushInput(uint16_t handle) {
  uint8_t command = 0;
  return DosDevIOCtl(nullptr, &command, IOCTL_FLUSH_INPUT, IOCTL_CAT_GENERAL, handle);
}

}  // namespace

// Needs errorTextSize of at least 1, since one byte is always kept for the terminator. With a size
// of 8, "illegal serial port name" is cut to the 7 letters of "illegal" and the last byte is
// zeroed.
void ComSetError(char* errorText, uint16_t errorTextSize, const char* message) {
  size_t n = std::strlen(message);
  if (n > static_cast<size_t>(errorTextSize - 1)) n = errorTextSize - 1;
  std::memcpy(errorText, message, n);
  std::memset(errorText + n, 0, errorTextSize - n);
}

const char* ComTakePortName(const char* specText, char* name) {
  uint16_t length = 0;
  const char* word = ComNextToken(specText, &length);
  // At most 9 characters pass, which leaves room in `name` for the terminator.
  if (word == nullptr || length >= COM_NAME_SIZE) return nullptr;
  std::memcpy(name, word, length);
  name[length] = '\0';
  uint16_t nameLength = length;
  // A word is never empty, so the index is valid. "com3:" shrinks from 5 to 4 characters and
  // passes; "com3::" still has 5 and is refused below.
  if (name[nameLength - 1] == ':') name[--nameLength] = '\0';
  // The length is tested first, so the prefix and the digit are read only from a word of exactly
  // four characters.
  if (nameLength != 4 || !PlatEqualIgnoringCase({name, 3}, "com") || name[3] < '1' ||
      name[3] > '8')
    return nullptr;
  // Uses the word's full length, not the shortened one, so a dropped colon is not handed to the
  // settings parser.
  return word + length;
}

uint16_t ComQueryContextSize(uint16_t* size) {
  // The record is two bytes; the size stays what callers have always allocated.
  *size = 4;
  return 0;
}

uint16_t ComOpen(char* errorText, uint16_t errorTextSize, const char* specText,
                 PortContext* context) {
  char name[COM_NAME_SIZE];
  const char* rest = ComTakePortName(specText, name);
  if (rest == nullptr) {
    ComSetError(errorText, errorTextSize, COM_ERROR_NAME);
    return 1;
  }
  PortSettings settings;
  if (ComParseSettings(rest, &settings) != 0) {
    ComSetError(errorText, errorTextSize, COM_ERROR_SYNTAX);
    return 1;
  }
  uint16_t action = 0;
  uint16_t handle = 0;
  // kOpenIfExists and kReadWriteDenyAll ask for an existing device, for reading and writing,
  // shared with no one.
  uint16_t rc = DosOpen(name, &handle, &action, 0, 0, kOpenIfExists, kReadWriteDenyAll, 0);
  if (rc != 0) {
    // The platform names what it could not use (the line rate's variable) where it has a word.
    char why[COM_PLATFORM_TEXT_SIZE];
    ComSetError(errorText, errorTextSize,
                PlatOpenFailureText(name, rc, why, sizeof why) ? why : COM_ERROR_OPEN);
    return rc;
  }
  // Stored before the settings are applied, so after a failure below the context holds a closed
  // handle. Callers may use it only when ComOpen returned 0.
  context->deviceHandle = handle;
  rc = ComApplySettings(handle, &settings);
  if (rc != 0) {
    // The failed request's code stays in `rc`; the close's own result is not looked at, so it
    // can't replace the cause.
    DosClose(handle);
    ComSetError(errorText, errorTextSize, COM_ERROR_SET);
    return rc;
  }
  return 0;
}

uint16_t ComApplySettings(uint16_t handle, const PortSettings* settings) {
  uint16_t flags = settings->flags;
  // Without a rate in the text no request is sent, and the port keeps the rate it had.
  if (flags & PS_BAUD) {
    uint16_t rate = settings->baud;
    if (uint16_t rc = DosDevIOCtl(nullptr, &rate, IOCTL_SET_BIT_RATE, IOCTL_CAT_SERIAL, handle))
      return rc;
  }

  LineControl line{};
  // The request sets data bits, parity and stop bits together, so the current record is fetched
  // first to supply whichever of them the text did not give.
  if (uint16_t rc = GetLineControl(handle, line)) return rc;
  if (flags & PS_DATABITS) line.dataBits = static_cast<uint8_t>(settings->dataBits);
  if (flags & PS_PARITY) {
    line.parity = static_cast<uint8_t>(settings->parity);
    // A parity word alone also picks the data bits: "evenpar" gives 7 and "nopar" gives 8. With
    // "evenpar databits 8" the explicit 8 stands, whichever word came first.
    if (!(flags & PS_DATABITS)) line.dataBits = line.parity == PARITY_NONE ? 8 : 7;
  }
  if (flags & PS_STOPBITS)
    line.stopBits = settings->stopBits == 1 ? STOP_BITS_ONE : STOP_BITS_TWO;
  if (uint16_t rc = SetLineControl(handle, line)) return rc;

  // Read, modify, write: every bit not named here stays as the device had it.
  DeviceControlBlock dcb{};
  if (uint16_t rc = GetDeviceControlBlock(handle, dcb)) return rc;
  dcb.writeTimeout = kWriteTimeout30s;
  // DTR on; no hardware handshaking, no input sensitivity.
  dcb.handshake = static_cast<uint8_t>((dcb.handshake & ~(DCB_HS_DTR_MASK | DCB_HS_CTS_OUT |
                                                          DCB_HS_DSR_OUT | DCB_HS_DCD_OUT |
                                                          DCB_HS_DSR_INPUT)) |
                                       DCB_HS_DTR_ON);
  constexpr uint8_t kXonXoff = DCB_FR_AUTO_TRANSMIT | DCB_FR_AUTO_RECEIVE;
  // Three cases: "tandem" turns XON/XOFF on in both directions, "-tandem" turns both off, and with
  // neither word PS_FLOW is clear and the device's setting stays.
  if (flags & PS_FLOW) {
    if (flags & PS_TANDEM)
      dcb.flowReplace |= kXonXoff;
    else
      dcb.flowReplace &= static_cast<uint8_t>(~kXonXoff);
  }
  // RTS on and NULs stripped; no error or break replacement.
  dcb.flowReplace = static_cast<uint8_t>(
      (dcb.flowReplace & ~(DCB_FR_RTS_MASK | DCB_FR_ERROR_REPLACE | DCB_FR_BREAK_REPLACE)) |
      DCB_FR_RTS_ON | DCB_FR_NUL_STRIP);
  // Writes give up after the write time-out; reads never wait.
  dcb.timeouts = static_cast<uint8_t>(
      (dcb.timeouts & ~(DCB_TO_WRITE_INFINITE | DCB_TO_READ_MASK)) | DCB_TO_READ_NO_WAIT);
  // The flag decides, not the character's value, because a field that was not given is 0 and would
  // otherwise overwrite the device's character.
  if (flags & PS_XON) dcb.xonChar = settings->xonChar;
  if (flags & PS_XOFF) dcb.xoffChar = settings->xoffChar;
  if (uint16_t rc = SetDeviceControlBlock(handle, dcb)) return rc;

  // Quiet failures: a port that takes its settings works without these.
  FlushInput(handle);
  // Flushing comes after the settings are in force, so bytes that gathered before or during the
  // change are not taken for the new session's.
  uint8_t command = 0;
  DosDevIOCtl(nullptr, &command, IOCTL_FLUSH_OUTPUT, IOCTL_CAT_GENERAL, handle);
  // The first mask names the signals to raise, the second those to lower; here none are lowered.
  uint8_t masks[2] = {MODEM_DTR | MODEM_RTS, MODEM_LOWER_NONE};
  uint16_t modemError = 0;
  DosDevIOCtl(&modemError, masks, IOCTL_SET_MODEM_CONTROL, IOCTL_CAT_SERIAL, handle);
  return 0;
}

uint16_t ComGetLineControl(PortContext* context, LineControl* line) {
  return GetLineControl(context->deviceHandle, *line);
}

uint16_t ComSetLineControl(PortContext* context, const LineControl* line) {
  // The helper takes the record by value, so the caller's const record can't be altered by the
  // request.
  return SetLineControl(context->deviceHandle, *line);
}

uint16_t ComGetDeviceControlBlock(PortContext* context, DeviceControlBlock* dcb) {
  return GetDeviceControlBlock(context->deviceHandle, *dcb);
}

uint16_t ComSetDeviceControlBlock(PortContext* context, const DeviceControlBlock* dcb) {
  return SetDeviceControlBlock(context->deviceHandle, *dcb);
}

uint16_t ComFlushInput(PortContext* context) { return FlushInput(context->deviceHandle); }

uint16_t ComRead(PortContext* context, uint8_t* buffer, uint16_t length, uint16_t* count) {
  uint16_t rc = DosRead(context->deviceHandle, buffer, length, count);
  // Clears whatever count a failed read left, so callers can rely on `count` without checking the
  // result first.
  if (rc != 0) *count = 0;
  return rc;
}

uint16_t ComWrite(PortContext* context, const uint8_t* buffer, uint16_t length, char* errorText,
                  uint16_t errorTextSize) {
  uint16_t written = 0;
  uint16_t rc = DosWrite(context->deviceHandle, buffer, length, &written);
  if (rc != 0) ComSetError(errorText, errorTextSize, COM_ERROR_WRITE);
  return rc;
}
