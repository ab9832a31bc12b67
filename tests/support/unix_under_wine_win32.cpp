#ifdef _WIN32
// Wine starts a Unix program without a Windows process: CreateProcessW succeeds, but the process
// handle it gives back is null, so waiting on it fails at once while the program still runs; and
// the program cannot write into a Windows pipe. So a shell runs the program and, once it has ended,
// leaves its exit status as a file in a folder of its own, which is watched for that file.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "tests/support/test_support.h"

namespace nimbra::test {
namespace {

// Far beyond what a Unix tool needs even on a loaded machine; only a hung program reaches it.
constexpr auto UNIX_PROGRAM_DEADLINE = std::chrono::seconds(60);

// $0 is the folder for the results, then the program and its arguments. The status is written
// beside its final name and renamed into place, so once "status" shows it is complete.
constexpr const char* RUN_AND_REPORT =
    "d=$0; p=$1; shift; \"$p\" \"$@\" >\"$d/output\" 2>&1; echo $? >\"$d/status.new\"; mv \"$d/status.new\" \"$d/status\"";

struct ChangeWatch {
  HANDLE h;
  explicit ChangeWatch(const std::filesystem::path& folder)
      : h(FindFirstChangeNotificationW(folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME)) {}
  ~ChangeWatch() {
    if (h != INVALID_HANDLE_VALUE) FindCloseChangeNotification(h);
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
};

std::string last_error_text(const std::string& what) { return what + " failed: error " + std::to_string(GetLastError()); }

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Until the file shows or the deadline passes: each change of the folder's names wakes the wait.
bool wait_for_file(const ChangeWatch& watch, const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + UNIX_PROGRAM_DEADLINE;
  for (;;) {
    if (std::filesystem::exists(file)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (WaitForSingleObject(watch.h, static_cast<DWORD>(left.count())) != WAIT_OBJECT_0) return std::filesystem::exists(file);
    FindNextChangeNotification(watch.h);
  }
}

}  // namespace

std::string unix_path_under_wine(const std::filesystem::path& path) {
  using Convert = char*(CDECL*)(LPCWSTR);
  auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) return {};
  char* unix_path = convert(path.c_str());
  if (!unix_path) return {};
  std::string out = unix_path;
  HeapFree(GetProcessHeap(), 0, unix_path);
  return out;
}

std::expected<void, std::string> run_unix_under_wine(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected("no program to run");
  const std::string shown = platform::quote_windows_command_line(argv);
  TempDir results;
  const std::string results_unix = unix_path_under_wine(results.path());
  if (results_unix.empty()) return std::unexpected("no Unix path for " + results.path().string());
  ChangeWatch watch(results.path());  // before the start, so no change can come unseen
  if (watch.h == INVALID_HANDLE_VALUE) return std::unexpected(last_error_text("watching " + results.path().string()));

  std::vector<std::string> line{"/bin/sh", "-c", RUN_AND_REPORT, results_unix};
  line.insert(line.end(), argv.begin(), argv.end());
  const std::string narrow_line = platform::quote_windows_command_line(line);
  std::wstring command_line(narrow_line.begin(), narrow_line.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(L"Z:/bin/sh", command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return std::unexpected(last_error_text("starting " + shown));
  // Only a Windows process comes with handles (the thread field of a Unix start holds no handle).
  if (pi.hProcess) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }

  const auto status_file = results.path() / "status";
  if (!wait_for_file(watch, status_file))
    return std::unexpected(shown + " still runs after " + std::to_string(UNIX_PROGRAM_DEADLINE.count()) + " s");
  std::string status = file_text(status_file);
  while (!status.empty() && (status.back() == '\n' || status.back() == '\r')) status.pop_back();
  if (status != "0") return std::unexpected(shown + " ended with status " + status + ": " + file_text(results.path() / "output"));
  return {};
}

}  // namespace nimbra::test
#endif
