/*
 * Each function copies its input once from left to right and inserts the escapes of one PowerShell
 * context. The work is done on UTF-8 bytes, so a typographic quote is recognised and copied as a
 * group of three, while other bytes pass through one at a time.
 */
#include "netconfig/ps_quote.h"

namespace nimbra {
namespace {

// The typographic quotes are E2 80 xx in UTF-8; PowerShell's tokenizer treats them as quotes.
constexpr bool is_typographic(std::string_view text, std::size_t i, unsigned char low, unsigned char high) {
  // Written as a subtraction because i is below the size; it keeps the three reads below inside
  // the text.
  if (text.size() - i < 3) return false;
  const auto b0 = static_cast<unsigned char>(text[i]);
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  return b0 == 0xE2 && b1 == 0x80 && b2 >= low && b2 <= high;
}

}  // namespace

// For example, O'Brien becomes O''Brien, which PowerShell reads back as O'Brien.
std::string ps_single_quoted_content(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      out += "''";
    } else if (is_typographic(text, i, 0x98, 0x9B)) {
      const std::string_view quote = text.substr(i, 3);
      out.append(quote).append(quote);
      // The loop's own step passes the third byte.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string ps_double_quoted_content(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '`' || c == '$' || c == '"') {
      out += '`';
      out += c;
    } else if (is_typographic(text, i, 0x9C, 0x9E)) {
      out += '`';
      out.append(text.substr(i, 3));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Apply this before the string quoting. The name a[1] becomes a`[1`] here, and the double-quoted
// helper then doubles both backticks, so the pattern still has them after PowerShell has read the
// string.
std::string ps_wildcard_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '`') out += '`';
    out += c;
  }
  return out;
}

}  // namespace nimbra
