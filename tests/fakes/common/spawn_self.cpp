#include "tests/fakes/common/spawn_self.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace nimbra::fakes {

unsigned long spawn_self(const std::vector<std::string>& args) {
#ifdef _WIN32
  wchar_t exe[MAX_PATH * 4];
  if (GetModuleFileNameW(nullptr, exe, MAX_PATH * 4) == 0) return 0;
  // Our own arguments are plain words, so quoting each is enough.
  std::wstring line = L"\"" + std::wstring(exe) + L"\"";
  for (const auto& a : args) line += L" \"" + std::wstring(a.begin(), a.end()) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Inheriting handles keeps the parent's output pipes open in the copy, as a real helper would.
  if (!CreateProcessW(exe, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
#else
  std::vector<std::string> storage = {"/proc/self/exe"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return static_cast<unsigned long>(pid);
#endif
}

}  // namespace nimbra::fakes
