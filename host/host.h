// host/host.h: the host link, the top of the program.
//
// The program is a host application's child: it opens the port named on its command line,
// announces "READY", and from then on runs one command loop that collects requests from standard
// input (each ended by 0x04), dispatches them, and between requests copies every byte the port
// receives to standard output. Progress and errors reach the host as status lines on standard
// output; a port that cannot be opened or written is reported on standard error, after which the
// program holds, alive, reading and discarding its input, until the host ends it.
//
// Everything is global and fixed in size. Nothing here returns an error to a caller. The host
// provides the status lines the transfer layer below it names (xymodem/services.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "xymodem/xymodem.h"

inline constexpr size_t COMMAND_LINE_SIZE = 512;
inline constexpr size_t HOST_INPUT_SIZE = 512;
inline constexpr size_t PORT_SPEC_SIZE = 128;
inline constexpr size_t HOST_ERROR_TEXT_SIZE = 81;
inline constexpr uint8_t REQUEST_END = 0x04;
inline constexpr size_t REQUEST_NAME_SIZE = XY_NAME_SIZE;

// The open port, set once at start-up.
extern PortContext* LinkPort;
// Writes to the port; returns only when the write succeeded: a failure is fatal.
void LinkWrite(const uint8_t* data, uint16_t length);

// The request being collected; a NUL replaces its 0x04.
extern char CommandLine[COMMAND_LINE_SIZE];
extern char RequestName[REQUEST_NAME_SIZE];

// The asynchronous reader of standard input.
extern uint8_t HostInputBuffer[HOST_INPUT_SIZE];
extern uint32_t HostInputSem;
extern uint16_t HostInputResult;
extern uint16_t HostInputCount;
extern int16_t HostInputIndex;  // -1 while a read is in flight
void HostInputStart();
// Bytes ready to take; 0 while a read is in flight, and for good after a read that gave none.
uint16_t HostInputAvailable();
// The next byte; call only after HostInputAvailable reported one.
uint8_t HostInputGetByte();

[[noreturn]] void HoldForever();
// "ZOVEVERU ERROR: <message>" and CR LF on standard error, then the hold.
[[noreturn]] void HostFatal(const char* message);

// The default characteristics that follow the first argument, and the option words.
inline constexpr char HOST_DEFAULT_CHARACTERISTICS[] = "2400 tandem nopar databits 8 stopbits 1";
struct OptionAlias {
  const char* option;
  const char* replacement;
};
extern const OptionAlias OptionAliasTable[];

// Assembles the port specification from the command line into `spec` (`size` bytes). false, with
// `spec` unusable, when it does not fit.
bool HostBuildPortSpec(int argc, char** argv, char* spec, size_t size);
// Start-up: returns only with the port open, the CRC table built and the banner written.
void HostStartup(int argc, char** argv);
// One pass of the command loop.
void HostLoopPass();
[[noreturn]] void HostCommandLoop();
// Clears the command loop's request collector (for tests that run passes from a clean start).
void HostResetRequest();
