// The window class of the program's window: the shell registers it, and a second start of the
// program finds the first window by it (single_window_win32.cpp), then asks that window to come
// forward with the registered message below; the window answers BROUGHT_FORWARD once it is.
#pragma once
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/win32/os_error.h"

namespace nimbra::platform {

inline std::wstring window_class_name(std::string_view window_label) { return L"NimbraVpnWindow." + widen(window_label); }

// The name of the registered message (RegisterWindowMessageW) that asks the window to come forward.
inline std::wstring bring_forward_message_name(std::string_view window_label) {
  return window_class_name(window_label) + L".bring-forward";
}

// What the window answers to that message: not 0, which any window's default answer would be.
inline constexpr LRESULT BROUGHT_FORWARD = 0x4E56;

}  // namespace nimbra::platform
