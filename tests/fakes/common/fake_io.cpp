#include "tests/fakes/common/fake_io.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace nimbra::fakes {

#ifdef _WIN32
namespace {
std::string to_utf8(const wchar_t* text) {
  // With a length of -1 the returned size includes the terminating null: "abc" gives 4, and the
  // string gets 3 characters. A size of 1 is an empty text and 0 a failure; both return an empty
  // string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}
std::wstring to_wide(const std::string& text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1) return {};
  std::wstring out(static_cast<std::size_t>(size - 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  return out;
}
}  // namespace
#endif

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> args;
#ifdef _WIN32
  // The narrow argv is in the ANSI code page; the wide command line keeps every character.
  int count = 0;
  // The result is a single allocation holding the pointers and the texts, so one LocalFree
  // releases it, after the copies are made. If the call fails, the narrow argv below is used.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    for (int i = 1; i < count; ++i) args.push_back(to_utf8(wide[i]));
    LocalFree(wide);
    return args;
  }
#endif
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::optional<std::string> env(const char* name) {
#ifdef _WIN32
  const wchar_t* value = _wgetenv(to_wide(name).c_str());
  if (value == nullptr || *value == 0) return std::nullopt;
  return to_utf8(value);
#else
  const char* value = std::getenv(name);
  if (value == nullptr || *value == 0) return std::nullopt;
  return std::string(value);
#endif
}

std::optional<long long> env_number(const char* name) {
  const auto text = env(name);
  if (!text) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long value = std::stoll(*text, &used);
    // stoll stops at the first character it cannot use, so "12x" gives 12 with `used` at 2 of 3
    // and is refused here. Text without a leading number, or a value out of range, throws instead.
    if (used != text->size() || value < 0) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

void binary_std_streams() {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Output to a pipe is normally buffered, so without the flush a reader would see it late, or not
  // at all if the process is killed.
  std::fflush(stdout);
}

void write_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

unsigned long current_pid() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

void wait_for_gate(const std::string& gate) {
  // Going through u8string makes the path read the bytes as UTF-8; a plain string would be taken
  // in the ANSI code page on Windows.
  const auto path = std::filesystem::path(std::u8string(gate.begin(), gate.end()));
  auto waiting = path;
  // += extends the file name itself, where /= would add a directory level.
  waiting += ".waiting";
  // The temporary stream closes at the end of this statement, so the pid is written out before the
  // polling starts.
  std::ofstream(waiting, std::ios::binary) << current_pid() << "\n";
  // With an error code, exists() returns false on failure instead of throwing, so the loop goes on
  // polling. It has no time limit of its own.
  std::error_code ec;
  while (!std::filesystem::exists(path, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto passed = path;
  passed += ".passed";
  std::ofstream(passed, std::ios::binary) << current_pid() << "\n";
}

}  // namespace nimbra::fakes
