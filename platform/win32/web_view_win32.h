// The seam between the Win32 window and what fills its client area. A web view implementation
// (WebView2, web_view2_host_win32.cpp) lives beside the window in this folder; it
// serves the embedded page under the page origin, carries calls to config.on_call and posts
// their answers back through the window's loop queue (window_loop_win32.h).
#pragma once
#include <windows.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/win32/window_loop_win32.h"
#include "platform/window_shell.h"

namespace nimbra::platform {

struct WebView;
struct WebViewDeleter {
  void operator()(WebView* view) const;
};
using WebViewPtr = std::unique_ptr<WebView, WebViewDeleter>;

// Creates the view as the content of the window; config outlives the view. loop runs work on the
// window's thread; background is what the view shows before the page paints (the window's own).
std::expected<WebViewPtr, std::string> create_web_view(HWND window, const ShellConfig& config, WindowLoop loop,
                                                       COLORREF background);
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

// The queue of the shell's window loop, for work from other threads (tests post through it too).
WindowLoop window_loop(WindowShell& shell);

}  // namespace nimbra::platform
