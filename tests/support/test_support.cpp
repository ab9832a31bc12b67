/*
 * Finds the test binary's folder, detects Wine, and gives each TempDir a folder that lives as long
 * as the object.
 */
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


TempDir::TempDir() {
  // The counter keeps names apart within one process even if the random numbers repeat.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const auto name = "nimbra-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
  path_ = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error code, a failed removal leaves files behind instead of throwing from the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace nimbra::test
