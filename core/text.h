// Small text helpers shared by the core.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace nimbra {

// Removes characters with the Unicode White_Space property from both ends of UTF-8 text.
// Nothing inside the text changes; bytes that are not valid UTF-8 count as non-space.
std::string_view trim_unicode_white_space(std::string_view text);

// The length of UTF-8 text in UTF-16 code units, the unit of Windows' limits: a character beyond
// U+FFFF counts two; an invalid byte counts one, as the conversion's U+FFFD does.
std::size_t utf16_length(std::string_view text);

// How much of an outside input an error text may carry: a 50 MB line or a 100,000-digit number
// would otherwise come back whole, into the journal and the page's toast.
inline constexpr std::size_t INPUT_QUOTE_LIMIT = 80;

// At most INPUT_QUOTE_LIMIT characters of `input` as valid UTF-8 (an invalid sequence becomes
// U+FFFD), then "…" when there was more. Reads no further than it quotes.
std::string quote_input(std::string_view input);

// A JSON parser's message with the token it quotes ("last read: '…'", "parsing '…'") cut to
// quote_input's length; the rest of the message is the parser's own fixed text.
std::string shorten_parser_message(std::string_view message);

}  // namespace nimbra
