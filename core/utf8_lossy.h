// Bytes from a child or a script as text: UTF-8 with every invalid sequence replaced by U+FFFD.
#pragma once
#include <string>
#include <string_view>

namespace nimbra {

// Each maximal invalid subpart (a stray byte, or a sequence cut short) becomes one U+FFFD;
// valid text passes unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace nimbra
