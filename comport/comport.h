// comport/comport.h: the serial port layer.
//
// Turns a port specification such as "COM2 9600 evenpar databits 7" into an open, configured COM
// device, and moves bytes through it. After ComOpen the device reads without waiting, gives up a
// write after 30 s, raises DTR and RTS without hardware handshaking, drops received NULs, runs
// XON/XOFF as the text asks, and has both buffers flushed.
//
// Results: 0 is success; 1 is a port name or characteristics text that does not parse; any other
// value is the operating system's code. On failure a fixed lower-case message without a line end
// is copied into the caller's buffer, cut to one byte less than its size, the rest zero-filled; on
// success the buffer is left untouched. Nothing here prints, allocates or keeps state between
// calls, and nothing ever closes an opened port except a failing ComOpen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// The caller's record of one open port; allocate ComQueryContextSize bytes for it.
struct PortContext {
  uint16_t deviceHandle;
};

// Which settings a characteristics text gave (PortSettings::flags).
inline constexpr uint16_t PS_BAUD = 0x01;
inline constexpr uint16_t PS_FLOW = 0x02;
inline constexpr uint16_t PS_XON = 0x04;
inline constexpr uint16_t PS_XOFF = 0x08;
inline constexpr uint16_t PS_PARITY = 0x10;
inline constexpr uint16_t PS_DATABITS = 0x20;
inline constexpr uint16_t PS_STOPBITS = 0x40;
inline constexpr uint16_t PS_TANDEM = 0x80;

// A parsed characteristics text. After a successful parse every field whose flag is clear is 0.
// Its parity is a PARITY_ code of the line-control record (platform/platform.h).
struct PortSettings {
  uint16_t flags;
  uint16_t baud;
  uint8_t xonChar;
  uint8_t xoffChar;
  uint16_t parity;
  uint16_t dataBits;
  uint16_t stopBits;  // a count, 1 or 2
};

// The packets of the line-control and device-control-block requests, LineControl and
// DeviceControlBlock, are the platform's (platform/platform.h).

// ---- Characteristics parser: no state, no output, no device ----

// The next word of `text` (separators: space, tab, LF, VT, FF, CR) and its length; nullptr, with
// `length` untouched, when only separators remain.
const char* ComNextToken(const char* text, uint16_t* length);
// 1 for one of the device's rates, kBitRates (110 to 19200); else 0.
uint16_t ComIsValidBaud(uint16_t rate);
// 0 when every word of `text` is valid (`settings` then holds them), 1 on a syntax error
// (`settings` then partial). Later words override earlier ones.
uint16_t ComParseSettings(const char* text, PortSettings* settings);

// ---- Device ----

inline constexpr size_t COM_NAME_SIZE = 10;
// The longest message the platform gives for a failed open, its terminator included.
inline constexpr size_t COM_PLATFORM_TEXT_SIZE = 96;
// Takes the port-name word of `specText` into `name` (COM_NAME_SIZE bytes): COM1 to COM8 in any
// case, one trailing colon dropped. Returns the text after the word, or nullptr for a bad name.
const char* ComTakePortName(const char* specText, char* name);

uint16_t ComQueryContextSize(uint16_t* size);
uint16_t ComOpen(char* errorText, uint16_t errorTextSize, const char* specText,
                 PortContext* context);
// Sends the open's device requests. Returns the first failure of those the working mode rests
// on (set bit rate, the line control and the device control block, got and set), sending no
// more after it; the flushes and the modem signals may fail quietly (a pseudo-terminal has no
// modem lines).
uint16_t ComApplySettings(uint16_t handle, const PortSettings* settings);
// Returns at once; `count` is the bytes placed, 0 when none were waiting and after a failure.
uint16_t ComRead(PortContext* context, uint8_t* buffer, uint16_t length, uint16_t* count);
uint16_t ComWrite(PortContext* context, const uint8_t* buffer, uint16_t length, char* errorText,
                  uint16_t errorTextSize);

// The line changes a transfer makes for its length, on the open port: its line control and device
// control block read and written as records, and its input flushed. Each returns the request's
// result.
uint16_t ComGetLineControl(PortContext* context, LineControl* line);
uint16_t ComSetLineControl(PortContext* context, const LineControl* line);
uint16_t ComGetDeviceControlBlock(PortContext* context, DeviceControlBlock* dcb);
uint16_t ComSetDeviceControlBlock(PortContext* context, const DeviceControlBlock* dcb);
uint16_t ComFlushInput(PortContext* context);

// The layer's messages.
inline constexpr char COM_ERROR_NAME[] = "illegal serial port name";
inline constexpr char COM_ERROR_SYNTAX[] = "illegal syntax in port characteristics";
inline constexpr char COM_ERROR_OPEN[] = "failed to open serial port";
inline constexpr char COM_ERROR_SET[] = "failed to set port characteristics";
inline constexpr char COM_ERROR_WRITE[] = "failed to write characters to serial port";

// Copies `message` into `errorText` as the layer's failures do.
void ComSetError(char* errorText, uint16_t errorTextSize, const char* message);
