// The Win32 window shell, under Wine with a display: the window opens with its settings, keeps
// its size against any request, answers posted work on its loop, and closes through a real close
// request, after which the exit request runs with the window gone.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app/app_settings.h"
#include "platform/win32/web_view_win32.h"
#include "platform/window_shell.h"

namespace nimbra::platform {
namespace {

const PageFile PAGE[] = {{"index.html", "text/html", "<p>page</p>"}};

HWND wait_for_window(const wchar_t* title) {
  for (int i = 0; i < 600; ++i) {  // safety net only: 60 s
    if (HWND window = FindWindowW(nullptr, title); window && IsWindowVisible(window)) return window;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

SIZE client_size(HWND window) {
  RECT rect{};
  GetClientRect(window, &rect);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

TEST(Win32WindowShell, OpensWithItsSettingsKeepsItsSizeAndRunsTheExitRequestAfterClose) {
  const DWORD loop_thread = GetCurrentThreadId();
  std::atomic<bool> exit_ran{false}, window_gone_at_exit{false};
  HWND seen = nullptr;

  ShellConfig config;
  config.window = main_window_settings();
  config.page = PAGE;
  config.version = "0.1.0";
  config.identifier = std::string(APP_IDENTIFIER);
  config.on_call = [](std::string_view, std::string_view, CallDone done) { done(std::string("null")); };
  config.on_exit_request = [&] {
    exit_ran = true;
    window_gone_at_exit = seen && !IsWindow(seen);
  };
  auto shell = build_window_shell(std::move(config));
  ASSERT_TRUE(shell.has_value()) << shell.error();

  struct Observed {
    std::wstring title;
    SIZE expected{}, initial{}, after_resize{}, after_maximise{};
    LONG style = 0;
    bool centred = false;
    DWORD posted_ran_on = 0;
  } seen_by_probe;

  std::thread probe([&] {
    HWND window = wait_for_window(L"Nimbra VPN");
    seen = window;
    if (!window) {
      PostThreadMessageW(loop_thread, WM_QUIT, 0, 0);
      return;
    }
    wchar_t title[64]{};
    GetWindowTextW(window, title, 64);
    seen_by_probe.title = title;
    const UINT dpi = GetDpiForWindow(window);
    seen_by_probe.expected = {MulDiv(420, dpi, 96), MulDiv(760, dpi, 96)};
    seen_by_probe.initial = client_size(window);
    seen_by_probe.style = GetWindowLongW(window, GWL_STYLE);

    RECT outer{};
    GetWindowRect(window, &outer);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const LONG dx = (outer.left - monitor.rcWork.left) - (monitor.rcWork.right - outer.right);
    const LONG dy = (outer.top - monitor.rcWork.top) - (monitor.rcWork.bottom - outer.bottom);
    seen_by_probe.centred = dx >= -2 && dx <= 2 && dy >= -2 && dy <= 2;

    SetWindowPos(window, nullptr, 0, 0, 900, 1000, SWP_NOMOVE | SWP_NOZORDER);
    seen_by_probe.after_resize = client_size(window);
    SendMessageW(window, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    seen_by_probe.after_maximise = client_size(window);
    SendMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0);

    std::atomic<DWORD> ran_on{0};
    post_to_window_loop(window, [&ran_on] { ran_on = GetCurrentThreadId(); });
    for (int i = 0; i < 300 && !ran_on; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen_by_probe.posted_ran_on = ran_on;

    PostMessageW(window, WM_CLOSE, 0, 0);  // what the close button sends
  });

  run_window_shell(**shell);
  probe.join();

  ASSERT_NE(seen, nullptr) << "the window never appeared";
  EXPECT_EQ(seen_by_probe.title, L"Nimbra VPN");
  EXPECT_EQ(seen_by_probe.initial.cx, seen_by_probe.expected.cx);
  EXPECT_EQ(seen_by_probe.initial.cy, seen_by_probe.expected.cy);
  EXPECT_EQ(seen_by_probe.after_resize.cx, seen_by_probe.expected.cx);
  EXPECT_EQ(seen_by_probe.after_resize.cy, seen_by_probe.expected.cy);
  EXPECT_EQ(seen_by_probe.after_maximise.cx, seen_by_probe.expected.cx);
  EXPECT_EQ(seen_by_probe.after_maximise.cy, seen_by_probe.expected.cy);
  EXPECT_EQ(seen_by_probe.style & WS_THICKFRAME, 0) << "the frame must not offer resizing";
  EXPECT_NE(seen_by_probe.style & WS_SYSMENU, 0) << "the window must be closable";
  EXPECT_TRUE(seen_by_probe.centred);
  EXPECT_EQ(seen_by_probe.posted_ran_on, loop_thread) << "posted work must run on the loop's thread";
  EXPECT_TRUE(exit_ran);
  EXPECT_TRUE(window_gone_at_exit) << "the exit request must come after the window is gone";
}

TEST(Win32WindowShell, RefusesToBuildWithoutItsStartPage) {
  ShellConfig config;
  config.window = main_window_settings();
  config.window.start_page = "missing.html";
  config.page = PAGE;
  auto shell = build_window_shell(std::move(config));
  ASSERT_FALSE(shell.has_value());
  EXPECT_NE(shell.error().find("missing.html"), std::string::npos) << shell.error();
}

}  // namespace
}  // namespace nimbra::platform
