// One window per session, under Wine with a display and the stand-in runtime: the session claim
// admits one holder, a window of ours is restored and brought forward by the second start, and a
// second nimbra-vpn.exe ends at once while the first one's window comes forward.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/app_settings.h"
#include "core/app_handle.h"
#include "platform/single_window.h"
#include "tests/support/children.h"
#include "tests/support/test_support.h"

namespace nimbra::platform {
namespace {

using namespace std::chrono_literals;

const wchar_t* const kClass = L"NimbraVpnWindow.main";

// Polls a condition that another process makes true, serving this thread's own window meanwhile;
// a safety net only, never a timing rule.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

struct Started {
  PROCESS_INFORMATION info{};
  ~Started() {
    if (info.hProcess) {
      if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info.hProcess, 1);
      CloseHandle(info.hProcess);
      CloseHandle(info.hThread);
    }
  }
  DWORD exit_code_within(DWORD ms) const {
    if (WaitForSingleObject(info.hProcess, ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(info.hProcess, &code);
    return code;
  }
};

// The program as a user starts it: shown normally, its own console-less process.
bool start_program(Started& started) {
  std::wstring command = L"\"" + (test::bin_dir() / "nimbra-vpn.exe").wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  return CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started.info) != FALSE;
}

HWND shown_window_of(DWORD pid) {
  for (HWND w = FindWindowExW(nullptr, nullptr, kClass, nullptr); w; w = FindWindowExW(nullptr, w, kClass, nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == pid && IsWindowVisible(w)) return w;
  }
  return nullptr;
}

// A window of our class in this test process, as another program could make one: it records
// whether anyone asked it to come forward.
struct SquattedWindow {
  static inline std::atomic<int> asked{0};
  static inline UINT bring_forward = 0;
  HWND window = nullptr;
  SquattedWindow() {
    bring_forward = RegisterWindowMessageW(L"NimbraVpnWindow.main.bring-forward");
    WNDCLASSW window_class{};
    window_class.lpszClassName = kClass;
    window_class.lpfnWndProc = [](HWND w, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
      if (message == bring_forward) ++asked;
      return DefWindowProcW(w, message, wparam, lparam);
    };
    RegisterClassW(&window_class);
    window = CreateWindowW(kClass, L"not Nimbra VPN", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  ~SquattedWindow() {
    DestroyWindow(window);
    UnregisterClassW(kClass, GetModuleHandleW(nullptr));
  }
};

TEST(SessionWindowClaim, OneHolderInTheSessionUntilItLetsGo) {
  const std::string id = "com.orvane.tavrelclient.claim-test";
  {
    auto first = claim_session_window(id);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    auto second = claim_session_window(id);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second) << "a second holder in the session";
  }
  auto again = claim_session_window(id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again) << "the claim outlived its holder";
}

TEST(SessionWindowClaim, ASecondProgramEndsAndTheFirstWindowComesForward) {
  test::TempDir dir;
  // A build failure would otherwise wait in a message box.
  test::ScopedEnv fatal("NIMBRA_TEST_FATAL_MESSAGE_FILE", (dir.path() / "fatal.txt").string());
  Started first;
  ASSERT_TRUE(start_program(first)) << GetLastError();
  HWND window = nullptr;
  ASSERT_TRUE(eventually([&] { return (window = shown_window_of(first.info.dwProcessId)) != nullptr; }))
      << "the first window never showed: " << test::read_file(dir.path() / "fatal.txt");
  ShowWindow(window, SW_MINIMIZE);
  ASSERT_TRUE(eventually([&] { return IsIconic(window) != FALSE; }));
  // Another window in front, so that coming forward is something the second start must do.
  HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(other, nullptr);
  SetForegroundWindow(other);
  ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == other; }));

  Started second;
  ASSERT_TRUE(start_program(second)) << GetLastError();
  EXPECT_EQ(second.exit_code_within(60000), 0u) << "the second program did not end by itself";
  EXPECT_EQ(shown_window_of(second.info.dwProcessId), nullptr);
  EXPECT_TRUE(eventually([&] { return !IsIconic(window); })) << "the first window stayed minimised";
  EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == window; })) << "the first window is not in front";
  EXPECT_EQ(first.exit_code_within(0), static_cast<DWORD>(STILL_ACTIVE)) << "the first program ended";

  DestroyWindow(other);
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(first.exit_code_within(60000), 0u);
  EXPECT_EQ(test::read_file(dir.path() / "fatal.txt"), "");
}

// Another program of the session made the claim's old name first (a mutex of its own account,
// as the session namespace lets any program) and shows a window of our class: the program still
// opens its window, and the other window is never asked to come forward.
TEST(SessionWindowClaim, ASquattedNameAndWindowNeitherBlockNorSilenceTheProgram) {
  test::TempDir dir;
  test::ScopedEnv fatal("NIMBRA_TEST_FATAL_MESSAGE_FILE", (dir.path() / "fatal.txt").string());
  const std::unique_ptr<void, decltype(&CloseHandle)> squatted(
      CreateMutexW(nullptr, FALSE, L"Local\\com.orvane.tavrelclient.window"), &CloseHandle);
  ASSERT_NE(squatted, nullptr) << GetLastError();
  SquattedWindow other;
  ASSERT_NE(other.window, nullptr);
  SquattedWindow::asked = 0;

  Started program;
  ASSERT_TRUE(start_program(program)) << GetLastError();
  HWND window = nullptr;
  EXPECT_TRUE(eventually([&] {
    return (window = shown_window_of(program.info.dwProcessId)) != nullptr ||
           program.exit_code_within(0) != static_cast<DWORD>(STILL_ACTIVE);
  }));
  ASSERT_NE(window, nullptr) << "the program ended with " << program.exit_code_within(0)
                             << " instead of opening its window: " << test::read_file(dir.path() / "fatal.txt");
  EXPECT_EQ(SquattedWindow::asked, 0) << "another program's window was asked to come forward";
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(program.exit_code_within(60000), 0u);
  EXPECT_EQ(test::read_file(dir.path() / "fatal.txt"), "");
}

// The claim is held (by this test, as a first start whose window is still being built would) and
// the only window of our class is another program's: the second start waits, passes that window
// over, and ends saying why, never silently.
TEST(SessionWindowClaim, ASecondStartThatFindsNoFirstWindowSaysWhyItStops) {
  test::TempDir dir;
  test::ScopedEnv fatal("NIMBRA_TEST_FATAL_MESSAGE_FILE", (dir.path() / "fatal.txt").string());
  auto held = claim_session_window(APP_IDENTIFIER);
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(*held) << "a claim was left from an earlier test";
  SquattedWindow other;
  ASSERT_NE(other.window, nullptr);
  SquattedWindow::asked = 0;

  Started second;
  ASSERT_TRUE(start_program(second)) << GetLastError();
  DWORD code = STILL_ACTIVE;
  EXPECT_TRUE(eventually([&] { return (code = second.exit_code_within(0)) != static_cast<DWORD>(STILL_ACTIVE); }));
  EXPECT_EQ(code, 1u);
  const std::string said = test::read_file(dir.path() / "fatal.txt");
  EXPECT_NE(said.find("already running in this session"), std::string::npos) << said;
  EXPECT_NE(said.find("did not appear within 10 s"), std::string::npos) << said;
  EXPECT_NE(said.find("from another program"), std::string::npos) << said;
  EXPECT_EQ(SquattedWindow::asked, 0) << "another program's window was asked to come forward";
  EXPECT_EQ(shown_window_of(second.info.dwProcessId), nullptr);
}

}  // namespace
}  // namespace nimbra::platform
