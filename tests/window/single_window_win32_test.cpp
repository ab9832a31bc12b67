// One window per session, under Wine with a display and the stand-in runtime: the session claim
// admits one holder, a window of ours is restored and brought forward by the second start, and a
// second nimbra-vpn.exe ends at once while the first one's window comes forward.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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

}  // namespace
}  // namespace nimbra::platform
