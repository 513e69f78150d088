// bench/capture.h: what the null modem's capture of one exchange says: its span on the line, its
// efficiency against the protocol's ceiling, and how long each side took to answer.
//
// The relay stamps every byte when it takes it from a writer and when it hands it to the reader.
// Everything here is read from those stamps after the exchange, so measuring costs the programs
// nothing while they run. The framing is found in the sender's bytes (CRC-16 blocks of 128 or
// 1024 bytes); the figures' definitions, as the report states them, live beside the code that
// computes them (LineDefinitions).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "bench/exchange.h"
#include "testkit/testkit.h"

namespace zvbench {

using zvtest::Clock;

double Since(Clock::time_point t0, Clock::time_point t);

struct Gaps {
  double median = 0;  // seconds
  double p90 = 0;
  double total = 0;
};

struct LineFigures {
  double elapsed = 0;    // the request or first start to the last byte on the line, seconds
  double startup = 0;    // the same start to the first byte on the line
  double dataPhase = 0;  // the first byte of data block 1 to the ACK of the last data block
  uint64_t senderBytes = 0;
  uint64_t receiverBytes = 0;
  double efficiency = 0;  // 0 on the unthrottled line
  double ceiling = 0;
  Gaps senderGaps;    // the peer's ACK delivered -> the sender's next byte
  Gaps receiverGaps;  // the last byte before an ACK delivered -> that ACK taken from the receiver
};

// The figures of an exchange of `size` payload bytes at `rate` bit/s (0: unthrottled) whose
// sender wrote from `senderSide`, timed from `t0`. Empty figures when a side sent nothing.
LineFigures ReadLine(const zvtest::NullModem& modem, zvtest::Side senderSide,
                     Clock::time_point t0, uint32_t rate, size_t size);
// The report's definitions of elapsed, efficiency, ceiling, the turns and the data phase, one
// Markdown list item's text each.
std::span<const char* const> LineDefinitions();
// The data phase's efficiency: `size` bytes over the data phase at `rate`; 0 without a data phase.
double DataPhaseEfficiency(const LineFigures& f, uint32_t rate, size_t size);

// The capture as bursts, one line each: when the relay took a burst's first and last byte
// (ms from the start), which way it went, how many bytes, and how it began.
void WriteBursts(const zvtest::NullModem& modem, zvtest::Side senderSide, Clock::time_point t0,
                 const std::filesystem::path& path);
// Where an exchange's bursts go under `captures` (--captures), named by its tag, rate and name;
// empty when `captures` is.
std::filesystem::path BurstsFile(const std::filesystem::path& captures, const Exchange& e,
                                 uint32_t rate, const std::string& tag);

}  // namespace zvbench
