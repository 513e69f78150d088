// Fuzzes the command loop: arbitrary bytes on standard input, in chunks of arbitrary sizes, with
// bursts of line traffic in between, against a simulated COM1 after a normal start-up.
//
// The input is a sequence of records, each led by one byte:
//   0x00-0x7F  a chunk of standard input, 1 to 128 bytes
//   0x80-0xBF  bytes arriving on the line while the loop is idle, 1 to 64
//   0xC0-0xFF  a chunk of standard input, 16 to 1024 bytes in steps of 16
// After each chunk of standard input the harness runs one pass of the loop for each request the
// chunk ends (a pass takes every buffered byte up to the end of a request) and one for the rest,
// and compares what reached standard output and the line with a model of every request: T sends
// its text, U and D
// start their transfers (which meet a silent line and give up), anything else is refused with a
// status line. Between requests the port must be configured exactly as start-up left it.
//
// Names in U and D requests are the host's to choose and may point anywhere on the disk; the
// harness turns each '/' in them into '_' so that they all stay in the scratch directory. The
// scratch directory holds one file, "f", for uploads to find.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/sim/sim.h"
#include "tests/fuzz/harness.h"

namespace {

using fuzz::Check;
using fuzz::Status;

constexpr size_t kLongestRequest = COMMAND_LINE_SIZE - 1;
// A transfer that meets a silent line sits out about twenty long waits, some 350 000 polls of the
// simulated port; past this many the harness stops reading its input, so every run stays short.
constexpr int kMostTransfers = 2;
constexpr char kUploadable[] = "f";
constexpr size_t kUploadableSize = 1500;

struct Record {
  bool line;  // bytes on the line, else a chunk of standard input
  std::string bytes;
};

std::vector<Record> ReadRecords(fuzz::Reader& in) {
  std::vector<Record> records;
  while (!in.AtEnd()) {
    uint8_t lead = in.Byte();
    size_t length = lead < 0x80   ? lead + 1u
                    : lead < 0xC0 ? (lead & 0x3Fu) + 1u
                                  : ((lead & 0x3Fu) + 1u) * 16;
    std::string bytes = in.Bytes(length);
    // An empty chunk would read as the end of standard input.
    if (!bytes.empty()) records.push_back({lead >= 0x80 && lead < 0xC0, bytes});
  }
  return records;
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Keeps the names of U and D requests inside the scratch directory: the stream of standard input
// is cut into requests at each 0x04, and '/' in those that begin with U or D becomes '_'.
void ConfineTransferNames(std::vector<Record>& records) {
  bool atStart = true;
  bool transfer = false;
  for (Record& r : records) {
    if (r.line) continue;
    for (char& c : r.bytes) {
      if (atStart) transfer = Upper(c) == 'U' || Upper(c) == 'D';
      atStart = c == REQUEST_END;
      if (transfer && c == '/') c = '_';
    }
  }
}

struct Outcome {
  std::string out;      // appended to standard output
  std::string written;  // appended to the line
  bool waits = false;  // a transfer that sat out the silent line
};

Outcome Invalid() { return {Status("ZOVEVERU ERROR: Invalid command"), {}}; }

// What one complete request (its bytes before the 0x04) must do.
Outcome Expected(const std::string& request) {
  if (request.size() > kLongestRequest) return Invalid();
  const std::string text = request.substr(0, request.find('\0'));
  const char kind = text.empty() ? '\0' : Upper(text[0]);
  if (kind == 'T') {
    if (text.size() < 2) return Invalid();
    return {{}, text.substr(2)};
  }
  if (kind != 'U' && kind != 'D') return Invalid();

  std::string name = text.size() > 3 ? text.substr(3) : "";
  name.erase(0, std::min(name.find_first_not_of(' '), name.size()));
  if (name.size() >= REQUEST_NAME_SIZE) return Invalid();
  const char letter = text.size() >= 2 ? Upper(text[1]) : '\0';

  if (kind == 'D') {
    if (letter != 'X' && letter != 'Y') return {Status("XYERROR: Invalid command line"), {}};
    // A silent line: seven requests for CRC, fourteen for the checksum, and no file.
    return {Status("XY receive: Waiting for remote") +
                Status("XYERROR: Timeout waiting for remote") + Status("XY receive: END"),
            std::string(7, 'C') + std::string(14, '\x15'), true};
  }
  if (letter != 'X' && letter != '1' && letter != 'Y')
    return {Status("XYERROR: Invalid command line"), {}};
  std::string out;
  bool waits = true;
  if (name.empty() && letter == 'Y') {
    // A YMODEM upload of no name is the end of a batch.
    out = Status("XY send: Waiting for remote") + Status("XY send: Empty File") +
          Status("XYERROR: Startup not acknowledged");
  } else if (name == kUploadable) {
    const size_t long1k = letter == 'X' ? 0 : kUploadableSize / 1024;
    const size_t short128 = (kUploadableSize - long1k * 1024 + 127) / 128;
    out = Status("XY send: Waiting for remote") +
          Status("XY send: " + std::to_string(long1k) + " 1024 and " + std::to_string(short128) +
                 " 128 byte packets") +
          Status("XY send: " + std::to_string(long1k + short128) + " total packets") +
          Status("XYERROR: Startup not acknowledged");
  } else {
    out = Status("XYERROR: Unable to open " + name);
    waits = false;
  }
  return {out + Status("XY send: Transfer failed") + Status("XY send: END"), {}, waits};
}

// The port's configuration, as start-up leaves it and every request must leave it.
struct PortState {
  std::vector<uint8_t> line;
  std::vector<uint8_t> dcb;
  uint32_t bitRate;
  bool open, dtr, rts;
  bool operator==(const PortState&) const = default;
};

PortState StateOf(const SimComDevice& d) {
  return {{d.lineControl, d.lineControl + LC_SIZE}, {d.dcb, d.dcb + DCB_SIZE}, d.bitRate,
          d.isOpen, d.dtr, d.rts};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Scratch* scratch = fuzz::Scratch::Instance();
  scratch->Empty();
  const std::string uploadable = fuzz::Pattern(kUploadableSize, 7);
  fuzz::WriteFile(scratch->work() / kUploadable, uploadable);

  fuzz::Reader in(data, size);
  std::vector<Record> records = ReadRecords(in);
  ConfineTransferNames(records);

  // Whatever an earlier input left in the loop's buffers is overwritten with bytes that are no
  // terminator, so a read past one shows, and shows the same way every time.
  std::memset(CommandLine, 'Z', sizeof CommandLine);
  std::memset(RequestName, 'Z', sizeof RequestName);
  std::memset(StatusText, 'Z', sizeof StatusText);

  SimHost host;
  SimComDevice device{1};
  // Seven data bits and even parity, so the transfers have line settings to put back.
  char* argv[] = {const_cast<char*>("zoveveru"), const_cast<char*>("COM1"),
                  const_cast<char*>("EVENPARITY"), const_cast<char*>("DATABITS7")};
  HostStartup(4, argv);
  Check(host.out == "READY\n\n" && host.err.empty(), "start-up");
  const PortState configured = StateOf(device);
  Check(configured.line[LC_DATA_BITS] == 7 && configured.line[LC_PARITY] == PARITY_EVEN,
        "start-up applies the characteristics");

  std::string expectedOut = host.out;
  std::string expectedWritten;
  std::string request;  // the bytes of the request being collected
  int transfers = 0;
  // Checks what standard output and the line received since the last check; everything before
  // has been checked already.
  size_t outChecked = 0;
  size_t writtenChecked = 0;
  auto compare = [&](const char* when, const std::string& what) {
    auto report = [&](const char* stream, const std::string& got, const std::string& want) {
      if (got != want)
        fuzz::Fail(stream, std::string(when) + " " + fuzz::Escaped(what) + "\n got: " +
                               fuzz::Escaped(got) + "\nwant: " + fuzz::Escaped(want));
    };
    report("standard output", host.out.substr(std::min(outChecked, host.out.size())),
           expectedOut.substr(outChecked));
    const std::string line(device.written.begin(), device.written.end());
    report("bytes on the line", line.substr(std::min(writtenChecked, line.size())),
           expectedWritten.substr(writtenChecked));
    outChecked = expectedOut.size();
    writtenChecked = expectedWritten.size();
  };

  for (const Record& r : records) {
    if (transfers == kMostTransfers) break;
    if (r.line) {
      // The loop is idle: one pass empties the port into standard output, NULs dropped.
      device.Feed(r.bytes);
      HostLoopPass();
      for (char c : r.bytes)
        if (c != '\0') expectedOut += c;
      Check(device.Pending() == 0, "the echo leaves bytes on the port");
      compare("after the echo of", r.bytes);
      continue;
    }
    host.Input(r.bytes);
    for (size_t at = 0; at < r.bytes.size();) {
      HostLoopPass();
      size_t end = r.bytes.find(static_cast<char>(REQUEST_END), at);
      request += r.bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (end == std::string::npos) {
        Check(host.out.size() == expectedOut.size() &&
                  device.written.size() == expectedWritten.size(),
              "bytes that end no request had an effect");
        break;
      }
      at = end + 1;
      Outcome o = Expected(request);
      expectedOut += o.out;
      expectedWritten += o.written;
      compare("after the request", request);
      Check(StateOf(device) == configured, "the port's settings after a request",
            [&] { return fuzz::Escaped(request); });
      request.clear();
      if (o.waits && ++transfers == kMostTransfers) break;
    }
    if (transfers == kMostTransfers) break;
    Check(host.PendingChunks() == 0 && HostInputAvailable() == 0,
          "a pass per request and one for the rest leave standard input unread");
  }

  if (transfers < kMostTransfers) {
    // Once standard input ends, a request still being collected is never acted on.
    host.EndInput();
    for (int i = 0; i < 3; ++i) HostLoopPass();
    compare("after the end of input with a request pending:", request);
  }
  Check(host.err.empty(), "standard error", host.err);
  std::vector<std::string> entries = scratch->Entries();
  Check(entries.size() == 1 && entries[0] == kUploadable, "files in the working directory");
  Check(fuzz::ReadFile(scratch->work() / kUploadable) == uploadable, "the uploaded file changed");

  DosClose(LinkPort->deviceHandle);
  std::free(LinkPort);
  LinkPort = nullptr;
  return 0;
}
