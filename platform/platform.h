// platform/platform.h: the operating-system services the rest of zoveveru is written against.
//
// The layers above were designed for a kernel interface of handles, device-control requests and
// RAM semaphores. This layer gives those services the same effects on a POSIX system, so the
// code above never sees termios, file descriptors or poll. Everything Linux-specific lives under
// platform/, a file a concern: devices.cpp the handle table and the calls on handles; tty*.cpp
// the termios driver behind a COM device (see tty_port.h); net.cpp the socket device behind a
// network serial port and telnet.cpp its protocol (telnet and RFC 2217, no sockets); wait.cpp a
// device's waits in the kernel; streams.cpp the host's standard streams, the sleep and the idle
// wait; process.cpp start-up, the signals and the fatal text; clock.cpp the clock and the read
// slice; files.cpp (files.h) the file a download writes; linux.cpp what only Linux gives, the
// one file another system would replace; internal.h is what they share.
//
// Contract:
// - Every call returns 0 for success or a non-zero error code (an errno value on this system).
//   Out-parameters are written only where the call says so; none of them may be null.
// - Handles 0, 1 and 2 are standard input, output and error. DosOpen hands out device handles
//   from 16 upward; a handle is valid until DosClose.
// - COM devices: the names COM1 to COM8 (any case) are the only ones DosOpen accepts. COMn is the
//   device registered for it with PlatRegisterDevice (tests only), else the path in the
//   environment variable ZOVEVERU_COMn, else /dev/ttyS<n-1>. A device is opened for exclusive
//   use: a second open of the same device, by this or any other process that honours flock(2),
//   fails. Only terminals are COM devices, and network serial ports: ZOVEVERU_COMn as
//   rfc2217://HOST:PORT or tcp://HOST:PORT, whose server gives the exclusive use (ser2net takes
//   one client at a time). A network port's line settings count once its server has confirmed
//   them; tcp:// changes nothing on the far side. A failed open of one leaves its reason on
//   standard error after the next line written there.
// - COMn's line rate: where the environment variable ZOVEVERU_COMn_RATE holds a rate (bits a
//   second, in decimal digits; empty counts as not set), the line runs at that rate from the open
//   on, and every set bit rate on the device sets that rate instead of the one it carries, so
//   that the port text, whose rates stop at 19200, can still drive a line at 115200. The rate
//   reaches the device as it is (PlatDevice::setBitRate), whatever its kind. A value that is no
//   rate fails DosOpen with PLAT_ERROR_LINE_RATE before anything is opened; a rate the device
//   does not take, with PLAT_ERROR_RATE_REFUSED, the device closed again.
// - Device reads in no-wait mode return at once with what has arrived. An empty read still costs
//   a slice of time, spent asleep in the kernel and cut short the moment input arrives, so that
//   kReadsPerLongWait back-to-back empty reads last about three seconds (longer where the line
//   really runs at a low rate, see PlatReadSlice). A read that delivers bytes, and every write,
//   start the count afresh.
// - Device writes return once the bytes have left the device (where the device can tell; on a
//   network port, once they have left for the server), and
//   fail when output makes no progress for the write time-out of the device control block.
// - DosSleep sleeps at least the time asked. A nap shorter than 20 ms taken while no input waits
//   to be handled lasts until standard input or an open device has input (or standard input
//   ends), however long that is: an idle program sleeps. Standard input at its end, and a device
//   that has hung up for good, have nothing more to bring and are not waited on.
// - A device that hangs up (its far side closed, a USB adapter unplugged, a network port's server
//   closing the connection) is quiet: every wait on
//   it lasts its time, and a write to it fails. A device that has hung up for good is closed as
//   soon as a wait or a write finds it so (its lock and exclusive mode let go), though its handle
//   stays valid: reads bring nothing and take their time, writes and requests fail, as they did
//   on the dead descriptor.
// - The program lets go of its devices (exclusive mode, lock) when it ends, also when it is ended
//   by a signal that can be caught (see PlatRuntimeSetUp).
// - The host side is single-threaded: the asynchronous read of standard input completes when
//   DosSemWait looks at its semaphore and finds input (or its end) waiting.
//
// Device-control requests (DosDevIOCtl) and their packets, all little-endian, no gaps:
//   category 1  0x41 set bit rate        parameter: uint16 bits per second, one of kBitRates
//               0x42 set line control    parameter: LineControl
//               0x46 set modem control   parameter: on-mask, off-mask (bit 0 DTR, bit 1 RTS);
//                                        data: uint16 error word, written as 0
//               0x53 set device control  parameter: DeviceControlBlock
//               0x62 get line control    data: LineControl
//               0x73 get device control  data: DeviceControlBlock
//   category 11 0x01 flush input         parameter: one command byte, 0
//               0x02 flush output        parameter: one command byte, 0
// Any other request fails with EINVAL and changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Device-control request codes and packet layouts ------------------------------------------

inline constexpr uint16_t IOCTL_CAT_SERIAL = 0x01;
inline constexpr uint16_t IOCTL_SET_BIT_RATE = 0x41;
inline constexpr uint16_t IOCTL_SET_LINE_CONTROL = 0x42;
inline constexpr uint16_t IOCTL_SET_MODEM_CONTROL = 0x46;
inline constexpr uint16_t IOCTL_SET_DCB = 0x53;
inline constexpr uint16_t IOCTL_GET_LINE_CONTROL = 0x62;
inline constexpr uint16_t IOCTL_GET_DCB = 0x73;
inline constexpr uint16_t IOCTL_CAT_GENERAL = 0x0B;
inline constexpr uint16_t IOCTL_FLUSH_INPUT = 0x01;
inline constexpr uint16_t IOCTL_FLUSH_OUTPUT = 0x02;

// The bit rates of the set-bit-rate request, the only ones it takes. The line itself may run at
// others (see COMn's line rate above).
inline constexpr uint16_t kBitRates[] = {110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200};

// The line-control packet.
struct LineControl {
  uint8_t dataBits;  // 5 to 8
  uint8_t parity;    // a PARITY_ code
  uint8_t stopBits;  // a STOP_BITS_ code, not a count
  uint8_t transmitBreak;
};

// Its parity codes, and its stop-bit codes (codes, not counts: 1 is one and a half).
inline constexpr uint8_t PARITY_NONE = 0;
inline constexpr uint8_t PARITY_ODD = 1;
inline constexpr uint8_t PARITY_EVEN = 2;
inline constexpr uint8_t PARITY_MARK = 3;
inline constexpr uint8_t PARITY_SPACE = 4;
inline constexpr uint8_t STOP_BITS_ONE = 0;
inline constexpr uint8_t STOP_BITS_ONE_AND_A_HALF = 1;
inline constexpr uint8_t STOP_BITS_TWO = 2;

// The device-control-block packet; its bits follow.
#pragma pack(push, 1)
struct DeviceControlBlock {
  uint16_t writeTimeout;  // hundredths of a second
  uint16_t readTimeout;   // hundredths of a second
  uint8_t handshake;
  uint8_t flowReplace;
  uint8_t timeouts;
  uint8_t errorChar;  // replaces a byte received with a line error, under DCB_FR_ERROR_REPLACE
  uint8_t breakChar;  // replaces a received break, under DCB_FR_BREAK_REPLACE
  uint8_t xonChar;
  uint8_t xoffChar;
};
#pragma pack(pop)

// The packets are exchanged as bytes: their sizes are fixed, and tests that keep a device's
// state as bytes find each field at these offsets.
static_assert(sizeof(LineControl) == 4 && sizeof(DeviceControlBlock) == 11);
inline constexpr size_t LC_DATA_BITS = offsetof(LineControl, dataBits);
inline constexpr size_t LC_PARITY = offsetof(LineControl, parity);
inline constexpr size_t LC_STOP_BITS = offsetof(LineControl, stopBits);
inline constexpr size_t LC_TRANSMIT_BREAK = offsetof(LineControl, transmitBreak);
inline constexpr size_t LC_SIZE = sizeof(LineControl);
inline constexpr size_t DCB_WRITE_TIMEOUT = offsetof(DeviceControlBlock, writeTimeout);
inline constexpr size_t DCB_READ_TIMEOUT = offsetof(DeviceControlBlock, readTimeout);
inline constexpr size_t DCB_HANDSHAKE = offsetof(DeviceControlBlock, handshake);
inline constexpr size_t DCB_FLOW_REPLACE = offsetof(DeviceControlBlock, flowReplace);
inline constexpr size_t DCB_TIMEOUTS = offsetof(DeviceControlBlock, timeouts);
inline constexpr size_t DCB_ERROR_CHAR = offsetof(DeviceControlBlock, errorChar);
inline constexpr size_t DCB_BREAK_CHAR = offsetof(DeviceControlBlock, breakChar);
inline constexpr size_t DCB_XON_CHAR = offsetof(DeviceControlBlock, xonChar);
inline constexpr size_t DCB_XOFF_CHAR = offsetof(DeviceControlBlock, xoffChar);
inline constexpr size_t DCB_SIZE = sizeof(DeviceControlBlock);

// Bits of the device control block. The handshake byte (DCB_HANDSHAKE):
inline constexpr uint8_t DCB_HS_DTR_MASK = 0x03;       // DTR control, one of:
inline constexpr uint8_t DCB_HS_DTR_OFF = 0x00;
inline constexpr uint8_t DCB_HS_DTR_ON = 0x01;
inline constexpr uint8_t DCB_HS_DTR_HANDSHAKE = 0x02;  // input handshaking
inline constexpr uint8_t DCB_HS_CTS_OUT = 0x08;        // output handshaking on CTS
inline constexpr uint8_t DCB_HS_DSR_OUT = 0x10;        // output handshaking on DSR
inline constexpr uint8_t DCB_HS_DCD_OUT = 0x20;        // output handshaking on DCD
inline constexpr uint8_t DCB_HS_DSR_INPUT = 0x40;      // input sensitivity on DSR
// The flow-replacement byte (DCB_FLOW_REPLACE):
inline constexpr uint8_t DCB_FR_AUTO_TRANSMIT = 0x01;  // output pauses at XOFF, resumes at XON
inline constexpr uint8_t DCB_FR_AUTO_RECEIVE = 0x02;   // device sends XOFF/XON as input fills
inline constexpr uint8_t DCB_FR_ERROR_REPLACE = 0x04;  // a byte with a line error becomes errorChar
inline constexpr uint8_t DCB_FR_NUL_STRIP = 0x08;      // received 0x00 bytes are dropped
inline constexpr uint8_t DCB_FR_BREAK_REPLACE = 0x10;  // a received break becomes breakChar
inline constexpr uint8_t DCB_FR_RTS_MASK = 0xC0;       // RTS control, one of (or 0xC0, toggling):
inline constexpr uint8_t DCB_FR_RTS_OFF = 0x00;
inline constexpr uint8_t DCB_FR_RTS_ON = 0x40;
inline constexpr uint8_t DCB_FR_RTS_HANDSHAKE = 0x80;  // input handshaking
// The time-out byte (DCB_TIMEOUTS):
inline constexpr uint8_t DCB_TO_WRITE_INFINITE = 0x01;  // writes wait without limit
inline constexpr uint8_t DCB_TO_READ_MASK = 0x06;       // the read mode; all but no-wait wait:
inline constexpr uint8_t DCB_TO_READ_WAIT = 0x02;       // waits up to the read time-out
inline constexpr uint8_t DCB_TO_READ_NO_WAIT = 0x06;    // returns at once with what has come

// Set modem control's masks: a set bit of the on-mask raises the signal, a clear bit of the
// off-mask lowers it.
inline constexpr uint8_t MODEM_DTR = 0x01;
inline constexpr uint8_t MODEM_RTS = 0x02;
inline constexpr uint8_t MODEM_LOWER_NONE = 0xFF;  // the off-mask that lowers nothing

// The number of back-to-back empty reads that the transfer layer's long wait makes; the read
// slice is sized so that they last about three seconds.
inline constexpr uint32_t kReadsPerLongWait = 16961;

// ---- Kernel services ---------------------------------------------------------------------------

// Opens COM device `name` (open flags 0x0001: open if it exists, fail otherwise; open mode
// 0x0012: read/write, deny others both). `action`, `size`, `attribute` and `reserved` are
// accepted for the caller's sake and not used. On success stores the handle.
uint16_t DosOpen(const char* name, uint16_t* handle, uint16_t* action, uint32_t size,
                 uint16_t attribute, uint16_t openFlags, uint16_t openMode, uint32_t reserved);
// DosOpen's failures over COMn's line rate, beyond the system's own codes.
inline constexpr uint16_t PLAT_ERROR_LINE_RATE = 0x7001;     // ZOVEVERU_COMn_RATE holds no rate
inline constexpr uint16_t PLAT_ERROR_RATE_REFUSED = 0x7002;  // the device does not take it
// For a DosOpen of `name` that failed with `code`, the text that says what the open could not
// use, naming the variable and its value: true where there is one (the failures above), with
// the text in `text` (`size` bytes, at least 1, always terminated).
bool PlatOpenFailureText(const char* name, uint16_t code, char* text, size_t size);
uint16_t DosClose(uint16_t handle);
// Device: reads per the read mode of the device control block. Standard input is read only
// through DosReadAsync. Always stores `count` (0 on failure).
uint16_t DosRead(uint16_t handle, void* buffer, uint16_t length, uint16_t* count);
// Device, standard output (binary) or standard error (raw bytes). Stores `written`.
uint16_t DosWrite(uint16_t handle, const void* buffer, uint16_t length, uint16_t* written);
uint16_t DosDevIOCtl(void* data, void* parameter, uint16_t function, uint16_t category,
                     uint16_t handle);

// Starts a read of up to `length` bytes of standard input (`handle` 0). The call returns at once;
// when the read completes, `*count` and `*result` are stored and `*semaphore` is cleared.
uint16_t DosReadAsync(uint16_t handle, uint32_t* semaphore, uint16_t* result, void* buffer,
                      uint16_t length, uint16_t* count);
uint16_t DosSemSet(uint32_t* semaphore);
// timeout 0: returns 0 if the semaphore is clear, ERROR_SEM_TIMEOUT if it is still set.
// timeout -1: waits until it is clear.
inline constexpr uint16_t ERROR_SEM_TIMEOUT = 121;
uint16_t DosSemWait(uint32_t* semaphore, int32_t timeout);
uint16_t DosSleep(uint32_t milliseconds);

// ---- Run-time services of the standard streams -------------------------------------------------

// The run-time set-up of the process: standard output unbuffered and binary, standard error
// unbuffered and in text mode, a write past the file-size limit failing like any full disk
// instead of ending the program, and the program ended by the system when its host goes away
// (its parent process dies: SIGTERM; its standard output is broken: SIGPIPE). Whatever ends the
// program, short of SIGKILL, lets go of its devices first: SIGTERM, SIGINT, SIGHUP, SIGQUIT,
// SIGPIPE and the other signals whose default ends a process, and exit. Only signals at their
// default are taken over: those a host hands down ignored (SIGPIPE apart) stay ignored, and those
// the process already handles (a sanitizer, a fuzzer) stay handled. A signal still ends the
// program as it would have.
void PlatRuntimeSetUp();
// Writes text to standard error in text mode: every LF goes out as CR LF.
void PlatStderrText(const char* text);

// ---- Pacing ------------------------------------------------------------------------------------

// The time in nanoseconds that one empty no-wait read of a device at `bitRate` costs: one long
// wait lasts 3 s, or 1.5 times the line time of a 1029-byte block (10 bit times a byte) where that
// is longer, so that a sender's wait for the reply to a full block outlasts the block even where
// a USB adapter or a network serial server holds it back. A test build may scale it (see
// PlatTimeScale).
int64_t PlatReadSlice(uint32_t bitRate);
// 1.0, or in a build with ZOVEVERU_TEST_HOOKS the factor in the environment variable
// ZOVEVERU_TIME_SCALE: it scales read slices and write time-outs, so tests need not sit out
// real waits.
double PlatTimeScale();

// ---- Seams for tests ---------------------------------------------------------------------------
// The two tables the layer calls through, a COM device's and the host side's. The termios driver
// and the real standard streams fill them in the program; the tests' simulated device and host
// (tests/sim/) register their own.

// A COM device implementation. `self` is the pointer given at registration.
struct PlatDevice {
  uint16_t (*open)(void* self);
  void (*close)(void* self);
  uint16_t (*read)(void* self, uint8_t* buffer, uint16_t length, uint16_t* count);
  uint16_t (*write)(void* self, const uint8_t* buffer, uint16_t length);
  uint16_t (*ioctl)(void* self, void* data, void* parameter, uint16_t function,
                    uint16_t category);
  // The descriptor that becomes readable when input arrives, or one of the PLAT_WAKE_ codes;
  // nullptr for devices that cannot tell. Lets an idle sleep end the moment the line has
  // something.
  int (*wakeFd)(void* self);
  // Runs the line at `bitsPerSecond`, any rate the device can make; a rate it cannot make fails
  // and leaves the line as it was. The set-bit-rate request never reaches `ioctl`: it comes here,
  // with its own rate or COMn's line rate, as does the line rate at the open.
  uint16_t (*setBitRate)(void* self, uint32_t bitsPerSecond);
};
inline constexpr int PLAT_WAKE_NOW = -1;    // input is already waiting, or the device cannot tell
inline constexpr int PLAT_WAKE_NEVER = -2;  // nothing will ever come: hung up for good
inline constexpr int PLAT_WAKE_LATER = -3;  // cannot be waited on now: look again in a while
// Makes COM`number` (1 to 8) stand for `device` until it is registered again; nullptr goes back
// to the real device table.
void PlatRegisterDevice(int number, const PlatDevice* device, void* self);

// The host side: standard input, the two output streams and the sleep.
struct PlatHost {
  // Waits up to `timeoutMs` (0: not at all, -1: without limit) for standard input to be readable
  // or at its end; true when it is.
  bool (*inputReady)(void* self, int timeoutMs);
  // Reads up to `length` bytes; returns the count, 0 at the end, -1 on failure.
  int (*inputRead)(void* self, uint8_t* buffer, uint16_t length);
  void (*outputWrite)(void* self, int stream, const uint8_t* data, size_t length);
  void (*sleep)(void* self, uint32_t milliseconds);
};
// Replaces the host side; nullptr restores the real one.
void PlatRegisterHost(const PlatHost* host, void* self);

// The file a download writes is platform/files.h's.
