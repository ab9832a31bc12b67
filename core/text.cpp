#include "core/text.h"

#include <cstdint>

#include "core/utf8_lossy.h"

namespace nimbra {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at text[i]; returns its length, or 0 when the bytes there are
// not a well-formed UTF-8 sequence.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<std::uint8_t>(text[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return len;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode_at(text, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last code point (at most 4 bytes back).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c = 0;
    const std::size_t len = decode_at(text, start, c);
    if (len != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = decode_at(text, i, c);
    units += len == 4 ? 2 : 1;
    i += len == 0 ? 1 : len;
  }
  return units;
}

std::string quote_input(std::string_view input) {
  // Every character takes at most four bytes, so the limit's characters lie within this prefix;
  // a sequence cut at its end lands past the limit.
  const std::string decoded = decode_utf8_lossy(input.substr(0, 4 * INPUT_QUOTE_LIMIT));
  std::size_t characters = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if ((static_cast<std::uint8_t>(decoded[i]) & 0xC0) == 0x80) continue;
    if (characters == INPUT_QUOTE_LIMIT) return decoded.substr(0, i) + "\xE2\x80\xA6";
    ++characters;
  }
  return input.size() > 4 * INPUT_QUOTE_LIMIT ? decoded + "\xE2\x80\xA6" : decoded;
}

std::string shorten_parser_message(std::string_view message) {
  for (const std::string_view marker : {std::string_view("last read: '"), std::string_view("parsing '")}) {
    const std::size_t at = message.find(marker);
    if (at == std::string_view::npos) continue;
    const std::size_t start = at + marker.size();
    std::string_view token = message.substr(start);
    const bool closed = token.ends_with('\'');
    if (closed) token.remove_suffix(1);
    return std::string(message.substr(0, start)) + quote_input(token) + (closed ? "'" : "");
  }
  return std::string(message);
}

}  // namespace nimbra
