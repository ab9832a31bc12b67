// The link opener: an outside http, https or mailto address opens in the desktop user's default
// browser or mail program, started by the desktop's shell (Explorer), so that it runs unelevated
// with that user's profile. This process never starts it itself: it runs elevated, and so would
// the browser and any program that handles the address's scheme. Other schemes are not opened
// (classify_navigation refuses them before they get here). When the shell cannot be asked, the
// user gets the link in a message to copy.
#pragma once
#include <windows.h>

#include <string_view>

namespace nimbra::platform {

// Runs on the window's loop, never inside a runtime event: the fall-back message is modal.
void open_outside_link(HWND owner, std::string_view uri);

}  // namespace nimbra::platform
