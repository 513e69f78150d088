// bench/report.cpp: the report's text and cells (see report.h).
#include "bench/report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace zvbench {
namespace {

// The casts matter: std::isspace is undefined for a negative char, which bytes above 0x7f can be.
// A string of blanks alone comes back empty.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

std::string CpuModel() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line))
    if (line.rfind("model name", 0) == 0) return Trim(line.substr(line.find(':') + 1));
  return "unknown";
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
  return buffer;
}

}  // namespace

void Report::Table(const Row& header, const std::vector<Row>& rows) {
  // Cells are not escaped, so a "|" inside one would start a new column. {"a", "b"} becomes "| a |
  // b |".
  auto row = [&](const Row& cells) {
    std::string s = "|";
    for (const auto& cell : cells) s += " " + cell + " |";
    Line(s);
  };
  row(header);
  Row rule;
  // Markdown wants this rule directly under the header; the colon at the right end is what aligns
  // a column right.
  for (size_t i = 0; i < header.size(); ++i) rule.push_back(i == 0 ? "---" : "---:");
  row(rule);
  for (const auto& r : rows) row(r);
  Line();
}

void WritePreamble(Report& rep, bool quick, const std::string& label) {
  // The initializer zeroes the rest of the array, and gethostname is given one byte less, so even
  // a name cut short stays terminated.
  char host[256] = "unknown";
  gethostname(host, sizeof host - 1);
  // Zeroed first, so the release prints as empty if uname fails.
  utsname system{};
  uname(&system);
  const std::string& agent = runSettings.agent;
  rep.Line("# zoveveru benchmark");
  rep.Line();
  rep.Line(std::string("- date: ") + Today());
  rep.Line(std::string("- host: ") + host + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) +
           " cores, " + CpuModel() + ", Linux " + system.release);
  rep.Line("- agent: " + agent + (agent == zvtest::AgentBinary() ? " (this release build)" : "") +
           (label.empty() ? "" : ", " + label));
  rep.Line("- peers: lrzsz (sx, sb, rx, rb), always with -q; null modem: the test fixture's relay "
           "(agent on a pty end, lrzsz on a socket end unless marked \"(pty)\")");
  if (quick) rep.Line("- **quick run: small files, one run each; figures are not comparable**");
  rep.Line();
  rep.Line("Definitions:");
  rep.Line();
  for (const char* definition : LineDefinitions()) rep.Line(std::string("- ") + definition);
  rep.Line(std::string("- ") + kCpuDefinition);
  rep.Line();
}

std::string Fixed(double v, int decimals) {
  char buffer[64];
  // snprintf cuts at the buffer's size, so a huge value is shortened and does not overflow.
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
  return buffer;
}
std::string Percent(double v, int decimals) { return Fixed(v * 100.0, decimals) + " %"; }
std::string Ms(double seconds) { return Fixed(seconds * 1e3, 2); }
std::string Us(double seconds) { return Fixed(seconds * 1e6, 0); }
std::string Size(size_t bytes) {
  // A larger unit is used only when it divides exactly, so no size is rounded: 1536 stays "1536
  // B", and 1049600 becomes "1025 KiB".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " B";
}
std::string Eff(const Result& r) { return r.ok ? Percent(r.efficiency) : "failed"; }

void Progress(const std::string& text) {
  // Note prints through here too, so under --list the "listed, not run" error that Run sets is not
  // shown as a failure.
  if (!runSettings.list) std::fprintf(stderr, "zv-bench: %s\n", text.c_str());
}

void Note(const Result& r) {
  // Rate 0 is the unthrottled line: it prints as "fast", and the efficiency is left out below.
  std::string what = std::string(r.exchange->name) + " " +
                     (r.rate != 0 ? std::to_string(r.rate) + " bit/s" : "fast") + " " +
                     Size(r.size);
  if (!r.ok)
    Progress(what + ": FAILED: " + r.error);
  else
    Progress(what + ": " + Fixed(r.elapsed, 2) + " s" +
             (r.rate != 0 ? ", efficiency " + Percent(r.efficiency) : "") +
             // User and system time apart, which tells where a change of CPU time came from.
             ", CPU user+system: sender " + Fixed(r.sender.user, 3) + "+" +
             Fixed(r.sender.system, 3) + " s, receiver " + Fixed(r.receiver.user, 3) + "+" +
             Fixed(r.receiver.system, 3) + " s");
}

}  // namespace zvbench
