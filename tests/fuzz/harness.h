// What the fuzz targets share: failing loudly, reading a structured input, status lines, block
// frames and a scratch working directory.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tests/common/xyblocks.h"
#include "xymodem/xymodem.h"

namespace fuzz {

// An invariant that does not hold. Aborting makes libFuzzer keep the input and report it, like a
// sanitizer's finding.
[[noreturn]] inline void Fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "\n*** invariant failed: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "%s\n", detail.c_str());
  std::abort();
}

// The detail is text, or a function that makes it: checks on hot paths pass a function, so the
// text is only built for a failure.
template <typename Detail = const char*>
inline void Check(bool holds, const char* what, Detail&& detail = "") {
  if (holds) return;
  if constexpr (std::is_invocable_v<Detail>)
    Fail(what, detail());
  else
    Fail(what, std::string(detail));
}

// Bytes shown with C escapes, for the reports of failed invariants.
inline std::string Escaped(std::string_view bytes) {
  std::string text;
  char piece[8];
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      std::snprintf(piece, sizeof piece, "\\x%02x", c);
      text += piece;
    }
  }
  return text;
}

// Takes a fuzz input apart front to back. Past the end every read gives zeros, so any input is a
// valid one.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool AtEnd() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() {
    uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
  std::string Bytes(size_t count) {
    size_t n = std::min(count, size_ - std::min(at_, size_));
    std::string bytes(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return bytes;
  }
  std::string Rest() { return Bytes(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A status line as it reaches the host: the text, then LF CR NUL.
inline std::string Status(const std::string& text) { return text + std::string("\n\r\0", 3); }

// Splits standard output into status lines; fails on bytes that belong to no line.
inline std::vector<std::string> StatusLines(const std::string& out) {
  std::vector<std::string> lines;
  const std::string terminator("\n\r\0", 3);
  size_t at = 0;
  for (size_t end; (end = out.find(terminator, at)) != std::string::npos; at = end + 3)
    lines.push_back(out.substr(at, end - at));
  Check(at == out.size(), "standard output holds bytes outside status lines",
        Escaped(out.substr(at)));
  return lines;
}

// With ZV_FUZZ_TRACE set in the environment, a run's status lines go to standard error: the way
// to see what an input does.
inline void Trace(const std::vector<std::string>& lines) {
  static const bool on = std::getenv("ZV_FUZZ_TRACE") != nullptr;
  if (!on) return;
  for (const std::string& l : lines) std::fprintf(stderr, "  | %s\n", Escaped(l).c_str());
}

using zvtest::Frame;
using zvtest::Pattern;

inline std::string ReadFile(const std::filesystem::path& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::filesystem::path& name, const std::string& content) {
  std::ofstream(name, std::ios::binary) << content;
}

// A directory of the process's own, made current for its whole life, with a working directory
// nested one level down: whatever appears next to `work` got out of it.
class Scratch {
 public:
  Scratch() {
    // Under TMPDIR when it is set, so a run that crashes leaves nothing behind that its caller
    // cannot sweep away.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/zv-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Fail("cannot make a scratch directory", pattern);
    outer_ = pattern;
    work_ = outer_ / "work";
    std::filesystem::create_directory(work_);
    std::filesystem::current_path(work_);
    // libFuzzer ends a run with exit() once its time is up, so the directory goes with it.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Instance()->outer_, ignored);
    });
  }
  static Scratch* Instance() {
    static Scratch* scratch = new Scratch;
    return scratch;
  }
  const std::filesystem::path& work() const { return work_; }

  // The names in the working directory, and a check that nothing else appeared beside it.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(work_))
      names.push_back(e.path().filename().string());
    for (const auto& e : std::filesystem::directory_iterator(outer_))
      Check(e.path() == work_, "a file appeared outside the working directory",
            e.path().string());
    Check(std::filesystem::current_path() == work_, "the working directory changed");
    return names;
  }
  void Empty() const {
    for (const auto& e : std::filesystem::directory_iterator(work_))
      std::filesystem::remove_all(e.path());
  }

 private:
  std::filesystem::path outer_;
  std::filesystem::path work_;
};

}  // namespace fuzz
