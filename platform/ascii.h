// platform/ascii.h: ASCII case folding, the run-time service every layer's words and letters are
// compared with. Only a to z and A to Z fold; every other byte, 0x80 to 0xFF included, is itself,
// whatever the locale says.
#pragma once

#include <string_view>

constexpr char PlatAsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool PlatEqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (PlatAsciiUpper(a[i]) != PlatAsciiUpper(b[i])) return false;
  return true;
}
