// bench/capture.cpp: the figures read from the null modem's capture (see capture.h).
#include "bench/capture.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <optional>
#include <vector>

namespace zvbench {
namespace {

using zvtest::Dir;
using zvtest::Side;
using Event = zvtest::NullModem::Event;

// Control bytes of the XMODEM family: SOH opens a 128-byte block, STX a 1024-byte one, EOT ends
// the file and ACK accepts a block or the EOT.
constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;

// Sorts its own copy and picks by index, without interpolating. An even count takes the upper of
// the two middle values: 10 gaps give v[5] as the median and v[9], the largest, as p90. No gaps
// leave all three figures at 0.
Gaps Summarise(std::vector<double> v) {
  Gaps g;
  if (v.empty()) return g;
  std::sort(v.begin(), v.end());
  g.median = v[v.size() / 2];
  g.p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
  g.total = std::accumulate(v.begin(), v.end(), 0.0);
  return g;
}

// What ReadLine computes, in the report's words. Elapsed starts where Run starts the clock.
const char* const kDefinitions[] = {
    "*elapsed*: from the start of the sender (the request written to the agent, or the lrzsz "
    "sender's spawn) to the last byte delivered on the line (the final ACK). The receiver is "
    "started as soon as the sender can take its first byte: the agent after its \"Waiting for "
    "remote\" line (it flushes its input first), lrzsz at once (its input waits on the line). So "
    "both sides' start-up is inside, and lrzsz's pause at exit is outside, for every exchange "
    "alike. For the agent's YMODEM download the exchange ends at the ACK of EOT: the agent does "
    "not ask for the end-of-batch block, and sb is killed at \"XY receive: END\"; sb -k -> rb "
    "includes that last round.",
    "*efficiency*: payload bytes / (elapsed x bit rate / 10).",
    "*ceiling*: payload bytes / all bytes on the line both ways (from the capture): what a "
    "zero-latency exchange of the same bytes would reach.",
    "*sender turn*: from an ACK delivered to the sender to the next byte the relay takes from it; "
    "*receiver turn*: from the last byte delivered to the receiver to the ACK the relay takes "
    "from it. Both include the relay's own pick-up latency, which is the same for every program. "
    "*turns total*: all turns of both sides added up.",
    "*data phase*: the same as efficiency, over data block 1 to the ACK of the last data block "
    "only: the exchange without its hand-shakes and pauses.",
};

}  // namespace

// Signed seconds: negative when `t` is before `t0`.
double Since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double>(t - t0).count();
}

// The span views a static array, so it stays valid for as long as the program runs.
std::span<const char* const> LineDefinitions() { return kDefinitions; }

// Delivery stamps tell what a side had been given, sent stamps what it then did; each turn is
// measured from the first kind to the second. The binary searches below need each event list in
// time order.
LineFigures ReadLine(const zvtest::NullModem& modem, Side senderSide, Clock::time_point t0,
                     uint32_t rate, size_t size) {
  LineFigures r;
  Dir out = zvtest::From(senderSide);
  Dir back = out == Dir::AtoB ? Dir::BtoA : Dir::AtoB;
  std::vector<Event> sentOut = modem.Sent(out);
  std::vector<Event> gotOut = modem.Delivered(out);
  std::vector<Event> sentBack = modem.Sent(back);
  std::vector<Event> gotBack = modem.Delivered(back);
  r.senderBytes = sentOut.size();
  r.receiverBytes = sentBack.size();
  // The byte counts are already set here, while the other figures stay 0. Past this point front()
  // is valid and the ceiling's divisor is not zero.
  if (sentOut.empty() || sentBack.empty()) return r;

  // Either side may open the exchange, as a receiver does when it asks for the first block, so the
  // earlier first byte counts.
  Clock::time_point first = std::min(sentOut.front().at, sentBack.front().at);
  Clock::time_point last = first;
  if (!gotOut.empty()) last = std::max(last, gotOut.back().at);
  if (!gotBack.empty()) last = std::max(last, gotBack.back().at);
  r.startup = Since(t0, first);
  r.elapsed = Since(t0, last);
  r.ceiling = static_cast<double>(size) / static_cast<double>(r.senderBytes + r.receiverBytes);
  // Ten bit times per byte, for the start bit, eight data bits and the stop bit. At 115200 bit/s
  // the line carries 11520 bytes/s, so 11520 payload bytes in 2 s give 0.5.
  if (rate != 0 && r.elapsed > 0)
    r.efficiency = static_cast<double>(size) / (r.elapsed * rate / 10.0);

  // The data phase, found in the sender's framing (CRC-16 throughout): it begins with the first
  // block numbered other than 0 (YMODEM's block 0 comes first) and ends with the ACK delivered
  // just before the first EOT.
  std::optional<Clock::time_point> dataStart;
  std::optional<Clock::time_point> firstEot;
  // Steps over whole blocks, because a payload byte may equal EOT or SOH and would otherwise be
  // read as framing.
  for (size_t i = 0; i < sentOut.size() && !firstEot;) {
    uint8_t b = sentOut[i].byte;
    if (b == kSoh || b == kStx) {
      // The byte after SOH or STX is the block number. It wraps to 0 after 255, which does no harm
      // once the start is set.
      if (!dataStart && i + 1 < sentOut.size() && sentOut[i + 1].byte != 0)
        dataStart = sentOut[i].at;
      // Three header bytes, the data and two CRC bytes: 3 + 128 + 2 = 133, 3 + 1024 + 2 = 1029.
      i += b == kSoh ? 133 : 1029;
      continue;
    }
    if (b == kEot) firstEot = sentOut[i].at;
    ++i;
  }
  if (dataStart && firstEot) {
    // Searching backwards finds the latest ACK not after the EOT, which passes over the ACK of the
    // EOT itself.
    for (auto it = gotBack.rbegin(); it != gotBack.rend(); ++it) {
      if (it->byte == kAck && it->at <= *firstEot) {
        r.dataPhase = Since(*dataStart, it->at);
        break;
      }
    }
  }

  std::vector<double> senderGaps;
  std::vector<double> receiverGaps;
  // The receiver's turn: from the last byte it was given to the ACK it sent, provided nothing
  // else of its own went out in between.
  for (size_t j = 0; j < sentBack.size(); ++j) {
    if (sentBack[j].byte != kAck) continue;
    // The first delivery later than the ACK; the one before it is the last byte the receiver had
    // been given when it answered.
    auto it = std::upper_bound(gotOut.begin(), gotOut.end(), sentBack[j].at,
                               [](Clock::time_point t, const Event& e) { return t < e.at; });
    if (it == gotOut.begin()) continue;
    const Event& given = *std::prev(it);
    if (j > 0 && sentBack[j - 1].at >= given.at) continue;
    receiverGaps.push_back(Since(given.at, sentBack[j].at));
  }
  // The sender's turn: from an ACK given to it to its next byte, provided the receiver said
  // nothing more in between (YMODEM's 'C' after block 0 is the receiver's turn, not the sender's).
  for (size_t i = 0; i < gotBack.size(); ++i) {
    if (gotBack[i].byte != kAck) continue;
    // The sender's first byte at or after the ACK's delivery. After the final ACK there is none,
    // so it yields no gap.
    auto it = std::lower_bound(sentOut.begin(), sentOut.end(), gotBack[i].at,
                               [](const Event& e, Clock::time_point t) { return e.at < t; });
    if (it == sentOut.end()) continue;
    if (i + 1 < gotBack.size() && gotBack[i + 1].at <= it->at) continue;
    senderGaps.push_back(Since(gotBack[i].at, it->at));
  }
  r.senderGaps = Summarise(std::move(senderGaps));
  r.receiverGaps = Summarise(std::move(receiverGaps));
  return r;
}

// Uses the same ten bits per byte as ReadLine's efficiency, but needs a nonzero `rate` from the
// caller, since only the phase is checked here.
double DataPhaseEfficiency(const LineFigures& f, uint32_t rate, size_t size) {
  return f.dataPhase > 0 ? static_cast<double>(size) / (f.dataPhase * rate / 10.0) : 0;
}

// A burst ends only when the direction changes; a pause within one side's bytes doesn't split it.
void WriteBursts(const zvtest::NullModem& modem, Side senderSide, Clock::time_point t0,
                 const std::filesystem::path& path) {
  std::vector<Event> all = modem.Capture();
  std::ofstream file(path);
  file << "# first_ms last_ms from bytes head\n";
  for (size_t i = 0; i < all.size();) {
    size_t j = i;
    while (j + 1 < all.size() && all[j + 1].dir == all[i].dir) ++j;
    char line[160];
    int n = std::snprintf(line, sizeof line, "%10.3f %10.3f %-8s %6zu ", Since(t0, all[i].at) * 1e3,
                          Since(t0, all[j].at) * 1e3,
                          zvtest::Writer(all[i].dir) == senderSide ? "sender" : "receiver",
                          j - i + 1);
    // Appends up to four leading bytes in hex, with `n` as the write offset into `line`.
    for (size_t k = i; k <= j && k < i + 4; ++k)
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02x ", all[k].byte);
    file << line << "\n";
    i = j + 1;
  }
}

// Everything but letters and digits in the exchange's name becomes '_', keeping spaces and '>' out
// of the file name: "sx -> rx -c" gives "sx____rx__c". The tag goes in unchanged.
std::filesystem::path BurstsFile(const std::filesystem::path& captures, const Exchange& e,
                                 uint32_t rate, const std::string& tag) {
  if (captures.empty()) return {};
  std::string name;
  for (const char* p = e.name; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return captures / (tag + "-" + std::to_string(rate) + "-" + name + ".txt");
}

}  // namespace zvbench
