// The text of a failed call of the filtering platform: its name, and the code in hex with the
// platform's name for it beside (FWP_E_ALREADY_EXISTS and the like), so a log read on a machine
// without the headers still says what went wrong.
#pragma once
#include <windows.h>

#include <string>

namespace nimbra::platform::wfp {

// "CALL failed with FWP_E_NAME (0x8032....)", or "CALL failed with 0x........" for a code the
// platform's own list does not hold (a Win32 error such as access denied).
std::string call_failed(const char* call, DWORD code);

}  // namespace nimbra::platform::wfp
