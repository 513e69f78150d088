// bench/report.h: the report: Markdown text built up line by line and table by table, the
// formats of its cells, and the progress lines on standard error.
//
// The report is printed on standard output at the end and kept as Markdown (--out); progress goes
// to standard error as the bench runs, one line an exchange, so a long run shows where it is.
// With --list both stay silent.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bench/run.h"

namespace zvbench {

using Row = std::vector<std::string>;

class Report {
 public:
  void Line(const std::string& text = {}) { text_ += text + "\n"; }
  // A Markdown table; the first column is left-aligned, the figures right-aligned; a blank line
  // after it.
  void Table(const Row& header, const std::vector<Row>& rows);
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The report's first lines: date, machine, agent, peers, and every figure's definition (from
// where each is measured).
void WritePreamble(Report& rep, bool quick, const std::string& label);

std::string Fixed(double v, int decimals);
std::string Percent(double v, int decimals = 1);  // a share: 0.123 -> "12.3 %"
std::string Ms(double seconds);   // milliseconds, two decimals
std::string Us(double seconds);   // microseconds, whole
std::string Size(size_t bytes);   // "64 KiB", "16 MiB", "100 B"
std::string Eff(const Result& r);  // its efficiency, or "failed"

// "zv-bench: <text>" on standard error.
void Progress(const std::string& text);
// One exchange's progress line: its time, efficiency and both sides' CPU, or why it failed.
void Note(const Result& r);

}  // namespace zvbench
