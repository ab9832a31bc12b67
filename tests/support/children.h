// The test child program (tests/children) and small helpers for tests that start children.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include "tests/support/test_support.h"

namespace nimbra::test {

inline std::filesystem::path test_child_path() {
#ifdef _WIN32
  return bin_dir() / "test-children" / "test-child.exe";
#else
  return bin_dir() / "test-children" / "test-child";
#endif
}

// Bytes as lower-case hexadecimal: the test child reads and echoes arguments this way so that
// any byte survives the trip through a command line and a pipe.
inline std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::optional<std::string> get_env(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

inline void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // Both the C runtime's copy and the block that children inherit.
  _putenv_s(name, value ? value->c_str() : "");
  SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
#else
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
#endif
}

// Sets an environment variable for the scope (children inherit it), then puts back the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name), old_(get_env(name)) {
    set_env(name, value);
  }
  ~ScopedEnv() { set_env(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Ends the process at once, with no chance to clean up (SIGKILL; TerminateProcess on Windows), as a
// crash or the task manager would. False when the system refused.
inline bool hard_kill(std::uint32_t pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (!process) return false;
  const bool ended = TerminateProcess(process, 1) != 0;
  CloseHandle(process);
  return ended;
#else
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
#endif
}

inline std::string read_file(const std::filesystem::path& path) {
  std::string out;
  if (FILE* f = std::fopen(path.string().c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

#ifdef _WIN32
// Puts the stand-in bin/fakes/{name}.exe where the product looks for the system tool (the Wine
// prefix's System32). Replaced by rename, so a run that has the old copy open is not disturbed;
// a copy with the same bytes is left alone. Answers an error text, empty on success.
std::string install_system_stand_in(const std::string& name);
// The same with another program in the tool's place (e.g. the recording test child).
std::string install_system_tool(const std::string& name, const std::filesystem::path& source);
// Takes the system tool away; answers the system's refusal, empty on success.
std::string remove_system_tool(const std::string& name);
#endif

}  // namespace nimbra::test
