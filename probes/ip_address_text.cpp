#include <cctype>

#include "probes/network_snapshot.h"

namespace nimbra {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Dotted decimal: four numbers 0..255 without leading zeros (which some readers take for octal).
bool is_ipv4_text(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && is_digit(text[i]) && i - start < 3) value = value * 10 + unsigned(text[i++] - '0');
    const std::size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// RFC 4291 text forms: eight groups of 1..4 hex digits, one "::" standing for one or more zero
// groups, and optionally the last two groups written as dotted decimal.
bool is_ipv6_text(std::string_view text) {
  if (text.size() < 2) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (text.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == text.size()) return true;
  } else if (text[0] == ':') {
    return false;
  }
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && is_hex(text[j]) && j - i < 5) ++j;
    if (j < text.size() && text[j] == '.') {  // embedded IPv4 closes the address
      if (!is_ipv4_text(text.substr(i))) return false;
      groups += 2;
      i = text.size();
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return false;  // a single trailing colon
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

}  // namespace

bool is_ip_address_text(std::string_view text) { return is_ipv4_text(text) || is_ipv6_text(text); }

}  // namespace nimbra
