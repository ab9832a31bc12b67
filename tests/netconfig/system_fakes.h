// Puts the powershell and netstat stand-ins where the product looks for the system's programs,
// and points them at a fresh simulated network for the life of the fixture.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "tests/fakes/simnet/simnet.h"
#include "tests/support/children.h"
#include "tests/support/test_support.h"

namespace nimbra::test {

#ifdef _WIN32
// Under Wine the product only takes tools from System32, so the stand-ins are copied there
// (through a temporary name and a rename, so a concurrent test never sees half a file).
inline void install_system_fake(const char* fake, const std::filesystem::path& relative) {
  wchar_t buffer[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  const std::filesystem::path target = std::filesystem::path(std::wstring(buffer, n)) / relative;
  std::filesystem::create_directories(target.parent_path());
  const auto temp = std::filesystem::path(target.native() + L".new" + std::to_wstring(GetCurrentProcessId()));
  std::filesystem::copy_file(bin_dir() / "fakes" / fake, temp, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(temp, target);
}
#endif

class SimulatedWindows {
 public:
  explicit SimulatedWindows(const simnet::State& initial)
      : file_(dir_.path() / "simnet.json"),
        env_(simnet::STATE_ENV, file_.string())
#ifndef _WIN32
        ,
        path_("PATH", (bin_dir() / "fakes").string() + ":" + get_env("PATH").value_or("/usr/bin:/bin"))
#endif
  {
#ifdef _WIN32
    install_system_fake("powershell.exe", std::filesystem::path("WindowsPowerShell") / "v1.0" / "powershell.exe");
    install_system_fake("netstat.exe", "netstat.exe");
#endif
    if (auto saved = simnet::save(file_, initial); !saved) throw std::runtime_error(saved.error());
  }

  simnet::State state() const { return simnet::load(file_).value(); }
  void change(const std::function<void(simnet::State&)>& edit) { (void)simnet::update(file_, edit).value(); }

 private:
  TempDir dir_;
  std::filesystem::path file_;
  ScopedEnv env_;
#ifndef _WIN32
  ScopedEnv path_;
#endif
};

}  // namespace nimbra::test
