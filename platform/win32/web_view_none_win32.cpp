// The client area of a build without a web view: one plain line saying so. The window, its
// settings, the loop and the exit request work as in a full build.
#include "platform/win32/web_view_win32.h"

namespace nimbra::platform {

struct WebView {};

void WebViewDeleter::operator()(WebView* view) const { delete view; }

std::expected<WebViewPtr, std::string> create_web_view(HWND, const ShellConfig&) { return WebViewPtr(new WebView); }

void resize_web_view(WebView&, const RECT&) {}

bool paint_web_view(WebView&, HDC dc, const RECT& client) {
  RECT area = client;
  SetBkMode(dc, TRANSPARENT);
  SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  DrawTextW(dc, L"This build has no web view.", -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  return true;
}

}  // namespace nimbra::platform
