// The Windows window shell on plain Win32: one window of a fixed client size in logical units
// (scaled for the monitor's DPI), centred, not resizable by its frame or otherwise.
#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/win32/os_error.h"
#include "platform/win32/web_view_win32.h"
#include "platform/win32/window_class_win32.h"
#include "platform/window_shell.h"

namespace nimbra::platform {

struct WindowShell {
  ShellConfig config;
  HWND window = nullptr;
  HICON icon_large = nullptr;
  HICON icon_small = nullptr;
  WebViewPtr view;
  std::wstring class_name;
  bool exit_request_ran = false;  // a session end ran it already
};

namespace {

constexpr UINT WM_APP_POSTED = WM_APP + 1;
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD WINDOW_EX_STYLE = WS_EX_APPWINDOW;

// The outer size that gives the fixed client size at the window's DPI.
SIZE outer_size(const WindowSettings& window_settings, UINT dpi) {
  RECT rect{0, 0, MulDiv(window_settings.inner_width, static_cast<int>(dpi), 96), MulDiv(window_settings.inner_height, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&rect, WINDOW_STYLE, FALSE, WINDOW_EX_STYLE, dpi);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

// One image of an ICO file as an icon of about the wanted size.
HICON icon_from_ico(std::string_view ico, int wanted) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(ico.data());
  if (ico.size() < 6) return nullptr;
  const unsigned count = bytes[4] | (bytes[5] << 8);
  const unsigned char* best = nullptr;
  int best_size = 0;
  for (unsigned i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    const unsigned char* entry = bytes + 6 + 16 * i;
    const int size = entry[0] == 0 ? 256 : entry[0];
    const bool better = !best || (best_size < wanted ? size > best_size : (size >= wanted && size < best_size));
    if (better) {
      best = entry;
      best_size = size;
    }
  }
  if (!best) return nullptr;
  DWORD length, offset;
  std::memcpy(&length, best + 8, 4);
  std::memcpy(&offset, best + 12, 4);
  if (offset > ico.size() || length > ico.size() - offset) return nullptr;
  return CreateIconFromResourceEx(const_cast<PBYTE>(bytes + offset), length, TRUE, 0x00030000, wanted, wanted,
                                  LR_DEFAULTCOLOR);
}

void place_centred(WindowShell& shell) {
  const UINT dpi = GetDpiForWindow(shell.window);
  const SIZE size = outer_size(shell.config.window, dpi ? dpi : 96);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(shell.window, MONITOR_DEFAULTTOPRIMARY), &monitor);
  const RECT& work = monitor.rcWork;
  int x = work.left, y = work.top;
  if (shell.config.window.centred) {
    x = work.left + ((work.right - work.left) - size.cx) / 2;
    y = work.top + ((work.bottom - work.top) - size.cy) / 2;
  }
  SetWindowPos(shell.window, nullptr, x, y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* shell = reinterpret_cast<WindowShell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    shell = static_cast<WindowShell*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(shell));
  }
  if (!shell) return DefWindowProcW(window, message, wparam, lparam);

  switch (message) {
    case WM_WINDOWPOSCHANGING: {
      // No size but the fixed one, whoever asks: the frame, a program, a maximise.
      auto* pos = reinterpret_cast<WINDOWPOS*>(lparam);
      if (!shell->config.window.resizable && !(pos->flags & SWP_NOSIZE)) {
        const SIZE size = outer_size(shell->config.window, GetDpiForWindow(window));
        pos->cx = size.cx;
        pos->cy = size.cy;
      }
      return 0;
    }
    case WM_GETMINMAXINFO: {
      if (shell->config.window.resizable) break;
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      const SIZE size = outer_size(shell->config.window, GetDpiForWindow(window));
      info->ptMinTrackSize = info->ptMaxTrackSize = info->ptMaxSize = POINT{size.cx, size.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_MOVE:
    case WM_MOVING:
      if (shell->view) web_view_parent_moved(*shell->view);
      break;
    case WM_SIZE:
      if (shell->view) {
        show_web_view(*shell->view, wparam != SIZE_MINIMIZED);
        if (wparam == SIZE_MINIMIZED) return 0;
        RECT client;
        GetClientRect(window, &client);
        resize_web_view(*shell->view, client);
      }
      return 0;
    case WM_ACTIVATE:
      // Key presses reach the page only once the view holds the focus.
      if (LOWORD(wparam) != WA_INACTIVE && shell->view) {
        DefWindowProcW(window, message, wparam, lparam);
        focus_web_view(*shell->view);
        return 0;
      }
      break;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT client;
      GetClientRect(window, &client);
      if (shell->view) paint_web_view(*shell->view, dc, client);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_APP_POSTED: {
      std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
      (*work)();
      return 0;
    }
    case WM_QUERYENDSESSION:
      return TRUE;  // never hold up a logoff or shutdown; the stop runs at WM_ENDSESSION
    case WM_ENDSESSION:
      // The session ends and the system ends the program right after this message: give the
      // routes back and stop the children now (a start under way first runs to its end), on this
      // thread, while the process still lives.
      if (wparam && !shell->exit_request_ran) {
        shell->exit_request_ran = true;
        if (shell->config.on_exit_request) shell->config.on_exit_request();
      }
      return 0;
    case WM_DESTROY:
      shell->view.reset();
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      shell->window = nullptr;
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

void WindowShellDeleter::operator()(WindowShell* shell) const {
  if (!shell) return;
  if (shell->window) DestroyWindow(shell->window);
  // Posted work that never ran still owns its closure.
  MSG message;
  while (PeekMessageW(&message, nullptr, WM_APP_POSTED, WM_APP_POSTED, PM_REMOVE))
    delete reinterpret_cast<std::function<void()>*>(message.lParam);
  UnregisterClassW(shell->class_name.c_str(), GetModuleHandleW(nullptr));
  if (shell->icon_large) DestroyIcon(shell->icon_large);
  if (shell->icon_small) DestroyIcon(shell->icon_small);
  delete shell;
}

void post_to_window_loop(HWND window, std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  if (!PostMessageW(window, WM_APP_POSTED, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
}

std::expected<WindowShellPtr, std::string> build_window_shell(ShellConfig config) {
  if (!find_page_file(config.page, config.window.start_page))
    return std::unexpected("the page file " + config.window.start_page + " is not built into the program");
  // Sizes are logical units: the window is told the real DPI of each monitor and scales itself.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  WindowShellPtr shell(new WindowShell);
  shell->config = std::move(config);
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  shell->class_name = window_class_name(shell->config.window.label);
  shell->icon_large = icon_from_ico(shell->config.icon_ico, GetSystemMetrics(SM_CXICON));
  shell->icon_small = icon_from_ico(shell->config.icon_ico, GetSystemMetrics(SM_CXSMICON));

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hIcon = shell->icon_large;
  window_class.hIconSm = shell->icon_small;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = shell->class_name.c_str();
  if (!RegisterClassExW(&window_class))
    return std::unexpected("cannot register the window class: " + os_error_text(GetLastError()));

  const std::wstring title = widen(shell->config.window.title);
  shell->window = CreateWindowExW(WINDOW_EX_STYLE, shell->class_name.c_str(), title.c_str(), WINDOW_STYLE,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                  instance, shell.get());
  if (!shell->window) {
    const DWORD error = GetLastError();
    UnregisterClassW(shell->class_name.c_str(), instance);
    return std::unexpected("cannot create the window: " + os_error_text(error));
  }
  place_centred(*shell);

  auto view = create_web_view(shell->window, shell->config);
  if (!view) return std::unexpected("cannot create the web view: " + view.error());
  shell->view = std::move(*view);
  return shell;
}

void run_window_shell(WindowShell& shell) {
  if (shell.window) {
    ShowWindow(shell.window, SW_SHOWNORMAL);
    UpdateWindow(shell.window);
    SetForegroundWindow(shell.window);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  // The window is gone: the exit request runs on this thread before the program ends.
  if (shell.config.on_exit_request && !shell.exit_request_ran) {
    shell.exit_request_ran = true;
    shell.config.on_exit_request();
  }
}

}  // namespace nimbra::platform
