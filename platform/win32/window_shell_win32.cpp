// The Windows window shell on plain Win32: one window of a fixed client size in logical units
// (scaled for the monitor's DPI), centred, not resizable by its frame or otherwise. Its icons are
// made for the DPI of the monitor it is on; in the dark theme its background and title bar are
// dark from the first frame, so nothing flashes white before the page paints.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/win32/os_error.h"
#include "platform/win32/system32_function_win32.h"
#include "platform/win32/web_view_win32.h"
#include "platform/win32/window_class_win32.h"
#include "platform/window_shell.h"

namespace nimbra::platform {

namespace {

// The thread's single-threaded COM apartment, which the web view's runtime calls back in. Left
// once the loop has ended and the view is gone, never while a message may still reach the view.
struct ComApartment {
  bool entered = false;
  void leave() {
    if (entered) CoUninitialize();
    entered = false;
  }
};

// The window's two icons at one DPI; destroyed when replaced or dropped.
struct WindowIcons {
  HICON large = nullptr;
  HICON small = nullptr;
  WindowIcons() = default;
  WindowIcons(const WindowIcons&) = delete;
  WindowIcons(WindowIcons&& other) noexcept { *this = std::move(other); }
  WindowIcons& operator=(WindowIcons&& other) noexcept {
    std::swap(large, other.large);
    std::swap(small, other.small);
    return *this;
  }
  ~WindowIcons() {
    if (large) DestroyIcon(large);
    if (small) DestroyIcon(small);
  }
};

}  // namespace

struct WindowShell {
  ShellConfig config;
  ComApartment apartment;  // entered first, left last
  HWND window = nullptr;
  WindowIcons icons;
  HBRUSH background_brush = nullptr;
  COLORREF background = RGB(255, 255, 255);
  UINT bring_forward_message = 0;
  WindowLoop loop;
  WebViewPtr view;
  std::wstring class_name;
  bool exit_request_ran = false;  // a session end ran it already
};

namespace {

// Wakes the window to run what other threads queued (window_loop_win32.h); carries nothing.
constexpr UINT WM_APP_WAKE = WM_APP + 1;
// The page's background in each theme (ui/assets/style.css, --bg).
constexpr COLORREF LIGHT_BACKGROUND = RGB(243, 244, 246);
constexpr COLORREF DARK_BACKGROUND = RGB(22, 24, 29);
// DwmSetWindowAttribute's dark title bar (Windows 10 20H1 and later); older systems refuse it.
constexpr DWORD DWMWA_USE_IMMERSIVE_DARK_MODE_ATTRIBUTE = 20;
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD WINDOW_EX_STYLE = WS_EX_APPWINDOW;

// The outer size that gives the fixed client size at the window's DPI.
SIZE outer_size(const WindowSettings& window_settings, UINT dpi) {
  RECT rect{0, 0, MulDiv(window_settings.inner_width, static_cast<int>(dpi), 96), MulDiv(window_settings.inner_height, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&rect, WINDOW_STYLE, FALSE, WINDOW_EX_STYLE, dpi);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

// An ICO file's images as an icon of the wanted size: the smallest image at least that large, else
// the next largest below; an image the system cannot read (a PNG image on an older system) gives
// way to the next.
HICON icon_from_ico(std::string_view ico, int wanted) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(ico.data());
  if (ico.size() < 6) return nullptr;
  const unsigned count = bytes[4] | (bytes[5] << 8);
  struct Image {
    int size;
    const unsigned char* entry;
  };
  std::vector<Image> images;
  for (unsigned i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    const unsigned char* entry = bytes + 6 + 16 * i;
    images.push_back({entry[0] == 0 ? 256 : entry[0], entry});
  }
  const auto preferred = [wanted](const Image& a, const Image& b) {
    const bool a_fits = a.size >= wanted, b_fits = b.size >= wanted;
    if (a_fits != b_fits) return a_fits;
    return a_fits ? a.size < b.size : a.size > b.size;
  };
  std::stable_sort(images.begin(), images.end(), preferred);
  for (const Image& image : images) {
    DWORD length, offset;
    std::memcpy(&length, image.entry + 8, 4);
    std::memcpy(&offset, image.entry + 12, 4);
    if (offset > ico.size() || length > ico.size() - offset) continue;
    if (HICON icon = CreateIconFromResourceEx(const_cast<PBYTE>(bytes + offset), length, TRUE, 0x00030000, wanted,
                                              wanted, LR_DEFAULTCOLOR))
      return icon;
  }
  return nullptr;
}

// The application icon at one size: the executable's icon resource, scaled down from its larger
// images by the system; else (a program without the resource) the ICO bytes of the config.
HICON load_icon(const WindowShell& shell, int size) {
  using LoadScaled = HRESULT(WINAPI*)(HINSTANCE, PCWSTR, int, int, HICON*);
  static_assert(std::is_same_v<LoadScaled, decltype(&LoadIconWithScaleDown)>);
  // comctl32 version 6, as the manifest asks for it.
  if (const auto load = system32_function<LoadScaled>(L"comctl32.dll", "LoadIconWithScaleDown")) {
    HICON icon = nullptr;
    if (SUCCEEDED(load(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), size, size, &icon)) && icon) return icon;
  }
  return icon_from_ico(shell.config.icon_ico, size);
}

WindowIcons icons_for_dpi(const WindowShell& shell, UINT dpi) {
  WindowIcons icons;
  icons.large = load_icon(shell, GetSystemMetricsForDpi(SM_CXICON, dpi));
  icons.small = load_icon(shell, GetSystemMetricsForDpi(SM_CXSMICON, dpi));
  return icons;
}

// Gives the window the icons for its DPI; the old ones go once the window no longer uses them.
void set_icons_for_dpi(WindowShell& shell, UINT dpi) {
  WindowIcons fresh = icons_for_dpi(shell, dpi ? dpi : 96);
  if (!fresh.large && !fresh.small) return;
  SendMessageW(shell.window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(fresh.large));
  SendMessageW(shell.window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(fresh.small));
  shell.icons = std::move(fresh);  // the old icons are in `fresh` now and die with it
}

// Whether the user chose dark for applications (Settings, Personalization, Colours).
bool prefers_dark_theme() {
  DWORD light = 1, size = sizeof light;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
    return false;
  return light == 0;
}

void use_dark_title_bar(HWND window) {
  using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  if (const auto set = system32_function<SetAttribute>(L"dwmapi.dll", "DwmSetWindowAttribute")) {
    const BOOL dark = TRUE;
    set(window, DWMWA_USE_IMMERSIVE_DARK_MODE_ATTRIBUTE, &dark, sizeof dark);
  }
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

  // A second start of the program asks this window to come forward. It was started by the user,
  // and before asking it let this process take the foreground.
  if (message == shell->bring_forward_message && message != 0) {
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
    return BROUGHT_FORWARD;
  }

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
      set_icons_for_dpi(*shell, HIWORD(wparam));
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
    case WM_APP_WAKE:
      if (shell->loop) shell->loop->run_pending();
      return 0;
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
      if (shell->loop) shell->loop->close();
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
  shell->view.reset();  // a window never made leaves a view to drop here
  if (shell->loop) shell->loop->close();
  UnregisterClassW(shell->class_name.c_str(), GetModuleHandleW(nullptr));
  if (shell->background_brush) DeleteObject(shell->background_brush);
  shell->apartment.leave();
  delete shell;
}

WindowLoop window_loop(WindowShell& shell) { return shell.loop; }

std::expected<WindowShellPtr, std::string> build_window_shell(ShellConfig config) {
  if (!find_page_file(config.page, config.window.start_page))
    return std::unexpected("the page file " + config.window.start_page + " is not built into the program");
  // Sizes are logical units: the window is told the real DPI of each monitor and scales itself.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  WindowShellPtr shell(new WindowShell);
  shell->config = std::move(config);
  // The runtime calls back on this thread only if it is a single-threaded apartment.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com))
    return std::unexpected("cannot join this thread's COM apartment: " + os_error_text(static_cast<DWORD>(com)));
  shell->apartment.entered = true;
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  shell->class_name = window_class_name(shell->config.window.label);
  shell->bring_forward_message = RegisterWindowMessageW(bring_forward_message_name(shell->config.window.label).c_str());
  const bool dark = prefers_dark_theme();
  shell->background = dark ? DARK_BACKGROUND : LIGHT_BACKGROUND;
  shell->background_brush = CreateSolidBrush(shell->background);
  // The class's icons, before the window knows its monitor; the window gets its own at once.
  shell->icons = icons_for_dpi(*shell, GetDpiForSystem());

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hIcon = shell->icons.large;
  window_class.hIconSm = shell->icons.small;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = shell->background_brush ? shell->background_brush : reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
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
  if (dark) use_dark_title_bar(shell->window);
  place_centred(*shell);
  set_icons_for_dpi(*shell, GetDpiForWindow(shell->window));
  shell->loop = std::make_shared<WindowLoopQueue>(shell->window, WM_APP_WAKE);

  auto view = create_web_view(shell->window, shell->config, shell->loop, shell->background);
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
  // The view went with the window; nothing of COM is called on this thread any more.
  shell.view.reset();
  shell.apartment.leave();
}

}  // namespace nimbra::platform
