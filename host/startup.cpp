// host/startup.cpp: the command line, the port specification and start-up.
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "platform/ascii.h"

// Turns the arguments into one specification string, opens the port with it and announces READY.
// Words found in this table are replaced, and others pass through unchanged for the open to judge.
// A failure on the way ends in the hold, so the caller never sees one.
const OptionAlias OptionAliasTable[] = {
    {"STOPBITS2", "stopbits 2"}, {"STOPBITS1", "stopbits 1"}, {"DATABITS7", "databits 7"},
    {"DATABITS8", "databits 8"}, {"ODDPARITY", "oddpar"},     {"EVENPARITY", "evenpar"},
    {"NOPARITY", "nopar"},       {"BAUD300", "300"},          {"BAUD600", "600"},
    {"BAUD1200", "1200"},        {"BAUD2400", "2400"},        {"BAUD4800", "4800"},
    {"BAUD9600", "9600"},        {nullptr, nullptr},
};

namespace {

struct SpecWriter {
  char* spec;
  size_t size;
  size_t used = 0;
  bool fits = true;

  void Append(const char* text) {
    size_t n = std::strlen(text);
    // The >= keeps a byte for the NUL: with size 128 and 120 used, 7 characters fit and 8 do not.
    // After one refusal even shorter pieces are refused, so no word goes missing from the middle.
    if (!fits || used + n >= size) {
      fits = false;
      return;
    }
    std::memcpy(spec + used, text, n + 1);
    used += n;
  }
};

}  // namespace

bool HostBuildPortSpec(int argc, char** argv, char* spec, size_t size) {
  SpecWriter w{spec, size};
  w.Append(argc > 1 ? argv[1] : "");
  w.Append(" ");
  // Defaults precede the options so that a later word can override them: COM1 BAUD9600 gives "COM1
  // 2400 tandem nopar databits 8 stopbits 1 9600".
  w.Append(HOST_DEFAULT_CHARACTERISTICS);
  for (int i = 2; i < argc; ++i) {
    w.Append(" ");
    const char* text = argv[i];
    for (const OptionAlias* row = OptionAliasTable; row->option != nullptr; ++row) {
      if (PlatEqualIgnoringCase(argv[i], row->option)) {
        text = row->replacement;
        break;
      }
    }
    w.Append(text);
  }
  return w.fits;
}

void HostStartup(int argc, char** argv) {
  // Comes before anything that can fail, since the hold discards input only through a read already
  // started.
  HostInputStart();
  PlatRuntimeSetUp();

  uint16_t size = 0;
  ComQueryContextSize(&size);
  LinkPort = static_cast<PortContext*>(std::malloc(size));

  char spec[PORT_SPEC_SIZE];
  char message[HOST_ERROR_TEXT_SIZE];
  if (LinkPort == nullptr) HostFatal(COM_ERROR_OPEN);
  if (!HostBuildPortSpec(argc, argv, spec, sizeof spec)) {
    // Refused whole, with the message the open would give: the name is judged first.
    char name[COM_NAME_SIZE];
    HostFatal(ComTakePortName(argc > 1 ? argv[1] : "", name) != nullptr ? COM_ERROR_SYNTAX
                                                                       : COM_ERROR_NAME);
  }
  if (ComOpen(message, sizeof message, spec, LinkPort) != 0) HostFatal(message);

  Crc16BuildTable();

  static constexpr char kBanner[] = "READY\n\n";  // the line writer's own LF follows the text's
  uint16_t written = 0;
  // Sends 7 bytes, without the NUL, and only once the port is open.
  DosWrite(1, kBanner, sizeof kBanner - 1, &written);
  HostResetRequest();
}
