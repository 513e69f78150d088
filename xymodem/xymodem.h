// xymodem/xymodem.h: XMODEM, XMODEM-1K and YMODEM over the open port.
//
// The byte reader with its two read budgets, CRC-16/XMODEM, block framing with retries, the start
// handshakes of both sides, and the send and receive commands. Everything runs synchronously on
// the caller's thread; every outcome is reported as a status line before a call returns, and
// results are 1 for success and 0 for failure. A failed port write is the one failure that is not
// the transfer's to report: the transfer ends its work there (a received file written out and
// closed), writes no further line, and its command hands the write's result and message up to
// the program, which decides what follows. The program provides the status lines
// (xymodem/services.h).
//
// Counts and sizes: block counts and block indexes are 32-bit, so files up to 2 GiB - 1 move whole;
// on the wire a block number is its low 8 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "comport/comport.h"
#include "xymodem/services.h"

// ---- Protocol bytes ----

inline constexpr uint8_t XY_SOH = 0x01;
inline constexpr uint8_t XY_STX = 0x02;
inline constexpr uint8_t XY_EOT = 0x04;
inline constexpr uint8_t XY_ACK = 0x06;
inline constexpr uint8_t XY_NAK = 0x15;
inline constexpr uint8_t XY_CAN = 0x18;
inline constexpr uint8_t XY_SUB = 0x1A;
inline constexpr uint8_t XY_CRC_REQUEST = 'C';

// ---- Protocols ----

inline constexpr uint16_t XY_BLOCK_SHORT = 128;
inline constexpr uint16_t XY_BLOCK_LONG = 1024;

// A protocol, as a request's letter names it.
struct XyProtocol {
  char letter;         // upper case; a request may give it in either case
  uint16_t blockSize;  // of a sender's blocks: XY_BLOCK_LONG for the file's whole kilobytes,
                       // then XY_BLOCK_SHORT for the rest (a receiver takes either)
  bool batch;          // block 0 with the file's name and size first, and the batch's end after
  bool sends;          // an upload may use it
  bool receives;       // a download may use it
};
inline constexpr XyProtocol XyProtocols[] = {
    {'X', XY_BLOCK_SHORT, false, true, true},  // XMODEM
    {'1', XY_BLOCK_LONG, false, true, false},  // XMODEM-1K
    {'Y', XY_BLOCK_LONG, true, true, true},    // YMODEM
};
enum class XyWay { Send, Receive };
// The protocol that `letter` names (a to z count as A to Z) for the way asked; nullptr for none.
const XyProtocol* XyFindProtocol(char letter, XyWay way);

// The size of a file-name buffer handed to the commands, terminator included; a YMODEM download
// stores the received name into it.
inline constexpr size_t XY_NAME_SIZE = 80;

// A download that replaces a file writes beside it until it is whole, under the file's name with
// a dot before it and this after it, in the same folder ("dir/x" -> "dir/.x.zv-part"); the host
// library names it to its user. A sender's name of that form is refused, so no sender can choose
// it.
inline constexpr char XY_PARTIAL_SUFFIX[] = ".zv-part";
inline constexpr size_t XY_PARTIAL_NAME_SIZE = XY_NAME_SIZE + 1 + sizeof XY_PARTIAL_SUFFIX - 1;
void XyPartialName(const char* name, char (&partial)[XY_PARTIAL_NAME_SIZE]);
// Whether the last component of a name, `base`, is of a partial name's form.
bool XyIsPartialName(std::string_view base);

// ---- Link primitives and CRC-16 ----

// The port of the transfer under way, and the start of a transfer on `context`: its port, and no
// write failed yet. Each command starts its own; a caller of the operations below the commands
// starts one first.
extern PortContext* XyPort;
void XyBeginTransfer(PortContext* context);

// Read budgets of XyReadByte, counted in port reads.
inline constexpr uint16_t XY_LONG_WAIT = 16961;
inline constexpr uint16_t XY_SINGLE_POLL = 1;
static_assert(XY_LONG_WAIT == kReadsPerLongWait, "the platform sizes its read slice by this");

extern uint16_t Crc16Table[256];
void Crc16BuildTable();
inline uint16_t Crc16Update(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ Crc16Table[((crc >> 8) ^ byte) & 0xFF]);
}
// Crc16Update over `length` bytes, eight at a step: a whole block costs a fraction of the
// byte-by-byte chain. Needs no table built.
uint16_t Crc16Block(uint16_t crc, const uint8_t* data, size_t length);
// Reads the port one byte at a time, at most `maxReads` times and at least once, stopping at the
// first byte. Returns it (0 to 255), or -1 when none came. Inline: a block is a thousand calls.
inline int16_t XyReadByte(uint16_t maxReads) {
  uint16_t reads = 0;
  do {
    // Left unset: ComRead sets the count whatever happens, and the byte is used only when
    // counted. Zeroing both would cost two stores a byte.
    uint8_t byte;
    uint16_t count;
    ComRead(XyPort, &byte, 1, &count);
    if (count != 0) return byte;
  } while (++reads < maxReads);
  return -1;
}

// ---- Sender ----

// Frames one block (STX for 1024 data bytes, else SOH) and sends it until acknowledged, at most
// 10 times. 1 when acknowledged; 0 after its status line on CAN, any other reply, silence, or the
// tenth NAK.
int16_t XySendPacket(int32_t block, uint16_t length, const uint8_t* data, uint8_t crcMode);
// The start wait for the receiver's 'C' (crcMode 1) or NAK (crcMode 0). Bounded: after
// XY_START_POLLS polls with neither, "XYERROR: Startup not acknowledged" and 0.
inline constexpr uint32_t XY_START_POLLS = 20u * XY_LONG_WAIT;
int16_t XyWaitStart(uint8_t& crcMode);
// Sends EOT until it is acknowledged, then returns 1. A NAK sends it again at once; 8 long waits
// without ACK, NAK or CAN send it again too. 0 after its status line: on CAN, or when 11 EOTs or
// 16 long waits from the first have brought no ACK.
int16_t XySendEot();
// The host's upload request: letter X (XMODEM), 1 (XMODEM-1K) or Y (YMODEM), either case. 0 when
// the transfer ended, whatever its outcome; otherwise ComWrite's result for a port write that
// failed, with its message copied into `errorText` as the serial layer copies its messages.
uint16_t XySendCommand(char* name, char letter, PortContext* context, char* errorText,
                       uint16_t errorTextSize);
// Sends one file, or with a batch protocol and an empty path the end-of-batch entry.
int16_t XySendFile(const char* path, const XyProtocol& protocol);

// ---- Receiver ----

// The receiver's start handshake: 21 tries, 'C' for the first 7 while crcMode is set (cleared
// for good at try 7), NAK otherwise. 1 with the byte that ended it in `firstByte`.
int16_t XyReceiveStart(uint8_t& crcMode, uint8_t& firstByte);
// Takes one block into `buffer` (1024 bytes), or the end of the file: an EOT answered with NAK
// and sent again, acknowledged once the file being received is written out. `preReadByte` is a
// header byte already taken from the port, or -1.
int16_t XyReceivePacket(uint8_t expectedBlock, uint16_t& length, uint8_t* buffer,
                        uint8_t crcMode, uint16_t& eotSeen, int16_t preReadByte);
// The host's download request: letter X (XMODEM) or Y (YMODEM), either case. `name` is an
// XY_NAME_SIZE buffer; YMODEM leaves the name actually used in it. Results as XySendCommand's.
uint16_t XyReceiveCommand(char* name, char letter, PortContext* context, char* errorText,
                          uint16_t errorTextSize);
int16_t XyReceiveFile(char* name, uint8_t& crcMode, const XyProtocol& protocol);
