// Bytes from a child or a script as text: UTF-8 with every invalid sequence replaced by U+FFFD.
#pragma once
#include <string>
#include <string_view>

namespace nimbra {

// Each maximal invalid subpart (a stray byte, or a sequence cut short) becomes one U+FFFD;
// valid text passes unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// How many leading bytes decode the same whatever bytes come after them: all but a last sequence
// that is still valid and not yet whole. Cutting there splits a stream without changing its text.
std::size_t utf8_lossy_settled_length(std::string_view bytes);

}  // namespace nimbra
