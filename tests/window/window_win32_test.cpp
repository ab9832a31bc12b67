// The Win32 window shell, under Wine with a display: the window opens with its settings, keeps
// its size against any request, answers posted work on its loop, takes icons for a new DPI, and
// closes through a real close request, after which the exit request runs with the window gone.
// The loop's queue takes work from many threads and loses none.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/app_settings.h"
#include "platform/win32/web_view_win32.h"
#include "platform/window_shell.h"

namespace nimbra::platform {
namespace {

// Shared by the tests here as the whole set of bundled pages, so a start page other than
// index.html cannot be found in it.
const PageFile PAGE[] = {{"index.html", "text/html", "<p>page</p>"}};

// Polls every 100 ms, and asks for visibility as well as the title because a window can be found
// by title before it is shown. Returns null once the 600 tries are used up.
HWND wait_for_window(const wchar_t* title) {
  for (int i = 0; i < 600; ++i) {  // safety net only: 60 s
    if (HWND window = FindWindowW(nullptr, title); window && IsWindowVisible(window)) return window;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

// The application icon's bytes, from the source tree (this test program has no icon resource).
std::string app_icon() {
  std::ifstream file(NIMBRA_TEST_ICON_FILE, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// Width in pixels of the icon the window reports for ICON_SMALL or ICON_BIG, or 0 when it reports
// none. GetIconInfo hands out new bitmaps that the caller owns, so both are deleted. A monochrome
// icon has no colour bitmap, and its mask has the same width.
int icon_width(HWND window, WPARAM which) {
  const auto icon = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, which, 0));
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return 0;
  BITMAP bitmap{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

// Size without frame and title bar, in physical pixels, which is why callers scale the expected
// size by the window's DPI first.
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
  const std::string icon = app_icon();
  ASSERT_FALSE(icon.empty()) << NIMBRA_TEST_ICON_FILE;
  config.icon_ico = icon;
  config.version = "0.1.0";
  config.identifier = std::string(APP_IDENTIFIER);
  config.on_call = [](std::string_view, std::string_view, CallDone done) { done(std::string("null")); };
  // The flag turns true only if the probe had found a window and its handle is dead by now, so a
  // window that never appeared cannot pass as one that closed.
  config.on_exit_request = [&] {
    exit_ran = true;
    window_gone_at_exit = seen && !IsWindow(seen);
  };
  auto shell = build_window_shell(std::move(config));
  ASSERT_TRUE(shell.has_value()) << shell.error();

  // The probe thread only records here and the checks wait until it is joined. A failed ASSERT
  // inside the probe would return from its lambda before WM_CLOSE is posted and leave the loop
  // running.
  struct Observed {
    std::wstring title;
    SIZE expected{}, initial{}, after_resize{}, after_maximise{};
    LONG style = 0;
    bool centred = false;
    DWORD posted_ran_on = 0;
    int small_icon = 0, large_icon = 0, small_icon_at_192 = 0, large_icon_at_192 = 0;
  } seen_by_probe;
  const WindowLoop loop = window_loop(**shell);
  ASSERT_TRUE(loop);

  // run_window_shell occupies the test's own thread, so a second thread plays the user.
  // SendMessageW across threads returns only after the window's thread has handled the message, so
  // each reading below sees the finished result.
  std::thread probe([&] {
    HWND window = wait_for_window(L"Nimbra VPN");
    seen = window;
    if (!window) {
      // Without a window there is nothing to send WM_CLOSE to, so the quit message goes to the
      // loop's thread itself.
      PostThreadMessageW(loop_thread, WM_QUIT, 0, 0);
      return;
    }
    wchar_t title[64]{};
    GetWindowTextW(window, title, 64);
    seen_by_probe.title = title;
    const UINT dpi = GetDpiForWindow(window);
    // The settings' size is meant at 96 DPI: 420 x 760 stays as it is there and becomes 630 x 1140
    // at 144 DPI.
    seen_by_probe.expected = {MulDiv(420, dpi, 96), MulDiv(760, dpi, 96)};
    seen_by_probe.initial = client_size(window);
    seen_by_probe.style = GetWindowLongW(window, GWL_STYLE);

    RECT outer{};
    GetWindowRect(window, &outer);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
    // Left gap minus right gap, zero when centred. With a work area 1920 wide and a window 421
    // wide, the gaps are 749 and 750, so dx is -1; the tolerance of 2 absorbs such odd pixels.
    const LONG dx = (outer.left - monitor.rcWork.left) - (monitor.rcWork.right - outer.right);
    const LONG dy = (outer.top - monitor.rcWork.top) - (monitor.rcWork.bottom - outer.bottom);
    seen_by_probe.centred = dx >= -2 && dx <= 2 && dy >= -2 && dy <= 2;

    // SWP_NOMOVE makes the two zeros ignored, so this asks for a new size only. The client size
    // must come out unchanged.
    SetWindowPos(window, nullptr, 0, 0, 900, 1000, SWP_NOMOVE | SWP_NOZORDER);
    seen_by_probe.after_resize = client_size(window);
    SendMessageW(window, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    seen_by_probe.after_maximise = client_size(window);
    SendMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0);

    seen_by_probe.small_icon = icon_width(window, ICON_SMALL);
    seen_by_probe.large_icon = icon_width(window, ICON_BIG);
    // The window moves to a monitor at twice the DPI (what Windows sends; Wine never does).
    RECT frame{};
    GetWindowRect(window, &frame);
    // Both halves of wparam carry the new DPI, and lparam points to the proposed window rectangle,
    // here the current one. The pointer to a local is valid because the call waits for the
    // handler.
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&frame));
    seen_by_probe.small_icon_at_192 = icon_width(window, ICON_SMALL);
    seen_by_probe.large_icon_at_192 = icon_width(window, ICON_BIG);

    // Zero stands for "not run yet", as no thread has that id. The wait lasts at most 300 x 100
    // ms, and a zero left over fails the comparison with the loop's thread.
    std::atomic<DWORD> ran_on{0};
    loop->post([&ran_on] { ran_on = GetCurrentThreadId(); });
    for (int i = 0; i < 300 && !ran_on; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen_by_probe.posted_ran_on = ran_on;

    PostMessageW(window, WM_CLOSE, 0, 0);  // what the close button sends
  });

  // Blocks until the probe's close request ends the loop. The join comes before any reading of
  // what the probe recorded.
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
  // The first pair of icons is compared at the system DPI, the second at 192. With the usual
  // metrics that is 16 and 32 at 96 DPI, then 32 and 64.
  const UINT dpi = GetDpiForSystem();
  EXPECT_EQ(seen_by_probe.small_icon, GetSystemMetricsForDpi(SM_CXSMICON, dpi));
  EXPECT_EQ(seen_by_probe.large_icon, GetSystemMetricsForDpi(SM_CXICON, dpi));
  EXPECT_EQ(seen_by_probe.small_icon_at_192, GetSystemMetricsForDpi(SM_CXSMICON, 192)) << "the icon kept its old DPI";
  EXPECT_EQ(seen_by_probe.large_icon_at_192, GetSystemMetricsForDpi(SM_CXICON, 192)) << "the icon kept its old DPI";
  EXPECT_TRUE(exit_ran);
  EXPECT_TRUE(window_gone_at_exit) << "the exit request must come after the window is gone";
}

// Many threads post at once while the loop runs: every piece runs once, on the loop's thread, in
// the order each thread posted it; once the queue is closed, later work is dropped and released.
TEST(WindowLoopQueue, RunsEveryPostFromEveryThreadInOrderAndDropsWhatComesAfterClose) {
  // Taken from the WM_APP range, which the system's own messages do not use.
  constexpr UINT WAKE = WM_APP + 7;
  struct Target {
    WindowLoopQueue* queue = nullptr;
  } target;
  WNDCLASSW window_class{};
  window_class.lpszClassName = L"NimbraVpnLoopQueueTest";
  // A window procedure can capture nothing, so it reaches the queue through the window's user
  // data. That is still null for messages sent during creation, hence the check before use.
  window_class.lpfnWndProc = [](HWND window, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
    auto* t = reinterpret_cast<Target*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WAKE && t && t->queue) {
      t->queue->run_pending();
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  };
  ASSERT_TRUE(RegisterClassW(&window_class));
  // A message-only window: it is never shown but receives posted messages like any other.
  HWND window = CreateWindowW(window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&target));
  // The queue needs the window handle, so the window is made first and the target is filled in
  // afterwards, before any thread posts.
  auto queue = std::make_shared<WindowLoopQueue>(window, WAKE);
  target.queue = queue.get();

  constexpr int THREADS = 4, EACH = 500;
  const DWORD loop_thread = GetCurrentThreadId();
  // One list per posting thread, yet appended to only by the work itself as it runs from the
  // window procedure. That is why neither the lists nor the total has a lock.
  std::vector<std::vector<int>> ran(THREADS);
  std::atomic<int> off_thread{0};
  int total = 0;  // touched on this thread only
  std::vector<std::thread> posters;
  for (int t = 0; t < THREADS; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i)
        queue->post([&, t, i] {
          if (GetCurrentThreadId() != loop_thread) ++off_thread;
          ran[t].push_back(i);
          ++total;
        });
    });
  for (int i = 0; i < 600 && total < THREADS * EACH; ++i) {  // safety net: 60 s
    // The wait does not wake for messages that were already looked at, so the queue is emptied
    // completely after each wake.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  // Wake messages may remain after the total is reached, so the queue is drained once more before
  // the counts are read.
  for (auto& poster : posters) poster.join();
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);

  EXPECT_EQ(total, THREADS * EACH) << "work was lost";
  EXPECT_EQ(off_thread, 0);
  // Each list must equal 0 to 499 exactly, which rules out lost, repeated and reordered work in
  // one comparison.
  std::vector<int> in_order(EACH);
  for (int i = 0; i < EACH; ++i) in_order[i] = i;
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(ran[t], in_order) << "thread " << t;

  queue->close();
  // The work holds a second reference to the witness. A count back at 1 shows that the closed
  // queue destroyed the work instead of storing it.
  auto witness = std::make_shared<int>(0);
  queue->post([witness] { ++*witness; });
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  EXPECT_EQ(*witness, 0) << "work ran after the queue closed";
  EXPECT_EQ(witness.use_count(), 1) << "dropped work is still held";

  // The window goes first, since a class cannot be unregistered while a window of it exists.
  DestroyWindow(window);
  UnregisterClassW(window_class.lpszClassName, nullptr);
}

// The user chose dark for applications: the window's own background, under the view until the page
// paints, is the page's dark background, not white. Light is the other case of the test above.
TEST(Win32WindowShell, InTheDarkThemeTheWindowBackgroundIsDark) {
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  const DWORD dark = 0;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme", REG_DWORD, &dark, sizeof dark), ERROR_SUCCESS);
  // Deletes the value on every way out, including a failed ASSERT, which returns from the test
  // early.
  struct Restore {
    const wchar_t* key;
    ~Restore() { RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme"); }
  } restore{key};

  ShellConfig config;
  config.window = main_window_settings();
  config.page = PAGE;
  config.identifier = std::string(APP_IDENTIFIER);
  config.on_call = [](std::string_view, std::string_view, CallDone done) { done(std::string("null")); };
  auto shell = build_window_shell(std::move(config));
  ASSERT_TRUE(shell.has_value()) << shell.error();
  // The window already exists once the shell is built, so it is looked up by class without waiting
  // for it to show.
  HWND window = FindWindowW(L"NimbraVpnWindow.main", nullptr);
  ASSERT_NE(window, nullptr);
  // A class may hold a system colour index instead of a brush handle. GetObjectW returns 0 for
  // that, so the next check tells the two apart.
  const auto brush = reinterpret_cast<HBRUSH>(GetClassLongPtrW(window, GCLP_HBRBACKGROUND));
  LOGBRUSH seen{};
  ASSERT_NE(GetObjectW(brush, sizeof seen, &seen), 0) << "the class has no brush of its own";
  EXPECT_EQ(seen.lbStyle, static_cast<UINT>(BS_SOLID));
  EXPECT_EQ(seen.lbColor, RGB(22, 24, 29));
  // Posted before the loop starts: the message waits in this thread's queue, and the loop closes
  // the window when it gets to it.
  PostMessageW(window, WM_CLOSE, 0, 0);
  run_window_shell(**shell);
}

// The name is absent from the page set, so building must fail with an error that names it.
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
