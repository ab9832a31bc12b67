// The system's message for an error code, followed by " (os error {code})".
#pragma once
#include <windows.h>

#include <string>

namespace nimbra::platform {

std::string os_error_text(DWORD code);
// UTF-16 from the system to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// UTF-8 to UTF-16 for the system; invalid bytes become U+FFFD.
std::wstring widen(std::string_view text);

}  // namespace nimbra::platform
