#include "tests/support/test_support.h"

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>

#include "platform/folders.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace nimbra::test {

std::filesystem::path bin_dir() {
  auto exe = platform::executable_path();
  if (!exe) throw std::runtime_error("cannot find the test binary: " + exe.error());
  return exe->parent_path();
}

bool under_wine() {
#ifdef _WIN32
  // Wine's ntdll exports its version; Windows' never does.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

#ifdef _WIN32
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

void run_unix_under_wine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& arg : argv) line += (line.empty() ? L"" : L" ") + std::wstring(arg.begin(), arg.end());
  const std::wstring program = L"Z:" + std::wstring(argv.front().begin(), argv.front().end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
  WaitForSingleObject(pi.hProcess, 30000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}
#endif

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const auto name = "nimbra-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
  path_ = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace nimbra::test
