// Small text helpers shared by the core.
#pragma once
#include <string>
#include <string_view>

namespace nimbra {

// Removes characters with the Unicode White_Space property from both ends of UTF-8 text.
// Nothing inside the text changes; bytes that are not valid UTF-8 count as non-space.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace nimbra
