// What every fuzz target checks besides "no crash": a broken promise aborts with its reason, which
// libFuzzer reports as a finding and keeps the input.
#pragma once
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace nimbra::fuzz {

// An error text quotes at most about 80 characters of its input; with the fixed words around it,
// none is longer than this.
inline constexpr std::size_t MAX_ERROR_BYTES = 1024;

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  if (!detail.empty())
    std::fprintf(stderr, "  detail (%zu bytes): %.*s\n", detail.size(), static_cast<int>(std::min<std::size_t>(detail.size(), 400)),
                 detail.data());
  std::abort();
}

inline void require(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Well-formed UTF-8, written here independently of the program's decoders so that the targets
// check them rather than repeat them: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto n = static_cast<std::uint8_t>(text[i + k]);
      if ((n & 0xC0) != 0x80) return false;
      c = (c << 6) | (n & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// An error text as the page and the journal get it: short, and text.
inline void require_error_text(std::string_view error, const char* where) {
  require(!error.empty(), where, "empty error text");
  require(error.size() <= MAX_ERROR_BYTES, where, error);
  require(is_valid_utf8(error), where, error);
}

// The system's own reader of dotted IPv4 (glibc refuses leading zeros as the program does).
inline bool system_reads_ipv4(const std::string& text) {
  in_addr out{};
  return inet_pton(AF_INET, text.c_str(), &out) == 1;
}

inline bool system_reads_ipv6(const std::string& text) {
  in6_addr out{};
  return inet_pton(AF_INET6, text.c_str(), &out) == 1;
}

}  // namespace nimbra::fuzz
