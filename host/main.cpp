// host/main.cpp: the zoveveru program.
#include <cstdio>
#include <cstring>

#include "host/host.h"

#ifndef ZOVEVERU_VERSION
#error "ZOVEVERU_VERSION must give the program's version"
#endif

namespace {

// Answers a lone --help or --version from fixed text and exits; every other command line goes to
// start-up and then into the command loop. The answering path opens no port and reads no standard
// input, so it works without a serial device. Start-up has to come first, because the loop uses
// the open port and the input read it sets going.
constexpr char kUsage[] =
    "usage: zoveveru PORT [OPTION...]\n"
    "       zoveveru --help | --version\n"
    "\n"
    "A serial file-transfer agent for a host program. PORT is COM1 to COM8: the\n"
    "device in ZOVEVERU_COMn, or else /dev/ttyS(n-1). The defaults, 2400 bit/s,\n"
    "XON/XOFF on, no parity, 8 data bits and 1 stop bit, follow PORT and override\n"
    "settings given with it; each OPTION overrides them: a rate (110 150 300 600\n"
    "1200 2400 4800 9600 19200, or BAUD300 to BAUD9600), tandem, -tandem,\n"
    "NOPARITY, ODDPARITY, EVENPARITY, markpar, spacepar, DATABITS7, DATABITS8,\n"
    "STOPBITS1, STOPBITS2, xonchar C, xoffchar C.\n"
    "\n"
    "The rates stop at 19200. ZOVEVERU_COMn_RATE=R runs COMn's line at R bit/s\n"
    "instead, whatever rate the options ask: any rate the device takes, e.g.\n"
    "ZOVEVERU_COM1_RATE=115200 for a board's console.\n"
    "\n"
    "Requests on standard input, each ended by the byte 0x04:\n"
    "  T text    send text on the port\n"
    "  Up name   upload a file; p: X (XMODEM), 1 (XMODEM-1K) or Y (YMODEM)\n"
    "  Dp name   download a file; p: X or Y (YMODEM: one file of the sender's\n"
    "            batch, under its name; repeat DY until the batch's end)\n"
    "Standard output carries READY, the port's echo and status lines (text, LF,\n"
    "CR, NUL); standard error one fatal line, after which the agent holds until\n"
    "it is ended. See zoveveru(1).\n";

// Only as the one argument: every other command line names a port and runs as it always has.
const char* AnswerAlone(int argc, char** argv) {
  // argc counts the program's own name: `zoveveru --help COM1` has 3, so it gets null here and
  // --help is then taken as the port name.
  if (argc != 2) return nullptr;
  if (std::strcmp(argv[1], "--help") == 0) return kUsage;
  if (std::strcmp(argv[1], "--version") == 0) return "zoveveru " ZOVEVERU_VERSION "\n";
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output may still be buffered here, as PlatRuntimeSetUp has not run, so a failed write
  // may show only at the flush; either failure gives exit status 1.
  if (const char* answer = AnswerAlone(argc, argv))
    return std::fputs(answer, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
  HostStartup(argc, argv);
  HostCommandLoop();
}
