// The window class of the program's window: the shell registers it, and a second start of the
// program finds the first window by it (single_window_win32.cpp).
#pragma once
#include <string>
#include <string_view>

#include "platform/win32/os_error.h"

namespace nimbra::platform {

inline std::wstring window_class_name(std::string_view window_label) { return L"NimbraVpnWindow." + widen(window_label); }

}  // namespace nimbra::platform
