// The seam between the Win32 window and what fills its client area. A web view implementation
// (WebView2, web_view2_host_win32.cpp) lives beside the window in this folder; it
// serves the embedded page under the page origin, carries calls to config.on_call and posts
// their answers back through post_to_window_loop.
#pragma once
#include <windows.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/window_shell.h"

namespace nimbra::platform {

struct WebView;
struct WebViewDeleter {
  void operator()(WebView* view) const;
};
using WebViewPtr = std::unique_ptr<WebView, WebViewDeleter>;

// Creates the view as the content of the window; config outlives the view.
std::expected<WebViewPtr, std::string> create_web_view(HWND window, const ShellConfig& config);
// The client area changed size (DPI change).
void resize_web_view(WebView& view, const RECT& client);
// The window was activated: keyboard focus goes to the page.
void focus_web_view(WebView& view);
// Paints what the view shows when it draws into the window itself; false when it does not.
bool paint_web_view(WebView& view, HDC dc, const RECT& client);
// The window moved on the screen.
void web_view_parent_moved(WebView& view);
// The window was minimised (false) or shown again (true).
void show_web_view(WebView& view, bool visible);

// Runs work on the window's loop thread; callable from any thread. Work posted after the window
// is gone is dropped.
void post_to_window_loop(HWND window, std::function<void()> work);

}  // namespace nimbra::platform
