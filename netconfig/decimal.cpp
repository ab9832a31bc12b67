#include "netconfig/decimal.h"

namespace nimbra {

std::expected<std::uint32_t, std::string> parse_u32_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");  // a lone "+"
  std::uint64_t value = 0;
  // Left to right: whichever comes first, a bad character or the overflow, is the reason.
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace nimbra
