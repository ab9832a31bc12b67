// Unsigned decimal numbers as the system's one-line answers and netstat print them.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nimbra {

// One optional leading "+", then only the digits 0-9, value at most 4294967295. The error is the
// reason alone: "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type". The caller trims; blanks here are invalid digits.
std::expected<std::uint32_t, std::string> parse_u32_decimal(std::string_view text);

}  // namespace nimbra
