// Every value comes from the system (its folders, the machine's registry, the processor) or
// from the account's known folders, never from this program's own variables, which the user's
// HKCU\Environment sets.
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>

#include "platform/child_environment.h"
#include "platform/file_io.h"
#include "platform/protected_folders.h"
#include "platform/win32/os_error.h"

namespace nimbra::platform {
namespace {

using Block = std::vector<EnvironmentEntry>;

struct CoTaskText {
  PWSTR text = nullptr;
  ~CoTaskText() { CoTaskMemFree(text); }
};

std::expected<std::wstring, std::string> known_folder(REFKNOWNFOLDERID id, const char* label) {
  CoTaskText path;
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path.text);
  if (FAILED(hr)) return std::unexpected(std::string(label) + " folder: " + os_error_text(static_cast<DWORD>(hr)));
  return std::wstring(path.text);
}

std::expected<std::wstring, std::string> windows_folder() {
  wchar_t buffer[MAX_PATH];
  const UINT n = GetSystemWindowsDirectoryW(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::unexpected("Windows folder: " + os_error_text(GetLastError()));
  return std::wstring(buffer, n);
}

std::expected<std::wstring, std::string> system32_folder() {
  wchar_t buffer[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::unexpected("System32 folder: " + os_error_text(GetLastError()));
  return std::wstring(buffer, n);
}

// The machine's PATHEXT, which only administrators can change. A machine without one gets
// the system's default list.
std::wstring machine_pathext() {
  constexpr const wchar_t* KEY = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
  constexpr DWORD FLAGS = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, KEY, L"PATHEXT", FLAGS, nullptr, nullptr, &bytes) == ERROR_SUCCESS && bytes > 0) {
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, KEY, L"PATHEXT", FLAGS, nullptr, value.data(), &bytes) == ERROR_SUCCESS) {
      value.resize(wcsnlen(value.c_str(), value.size()));
      if (!value.empty()) return value;
    }
  }
  return L".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";
}

// The machine's processor as Windows itself names it for a native process.
std::pair<std::string, std::string> processor() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  std::string architecture;
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: architecture = "AMD64"; break;
    case PROCESSOR_ARCHITECTURE_ARM64: architecture = "ARM64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: architecture = "x86"; break;
    case PROCESSOR_ARCHITECTURE_ARM: architecture = "ARM"; break;
    case PROCESSOR_ARCHITECTURE_IA64: architecture = "IA64"; break;
    default: architecture = "AMD64"; break;  // the only one this program is built for
  }
  return {std::to_string(info.dwNumberOfProcessors), architecture};
}

// The children's temporary folder: {protected root}\temp, made and checked before every start like
// every protected folder. Not the account's TEMP, which the desktop's user can write without
// elevation: the elevated children (PowerShell writes and then runs files there) would take what
// that user put in their way.
std::expected<std::filesystem::path, std::string> temporary_folder() {
  auto root = protected_app_root(NIMBRA_APP_IDENTIFIER);
  if (!root) return std::unexpected("temporary folder: " + root.error());
  const auto temp = *root / L"temp";
  if (auto safe = ensure_protected_folder(*root, temp); !safe) return std::unexpected("temporary folder: " + safe.error());
  return temp;
}

bool less_ignoring_case(const EnvironmentEntry& a, const EnvironmentEntry& b) {
  return CompareStringOrdinal(widen(a.name).c_str(), -1, widen(b.name).c_str(), -1, TRUE) == CSTR_LESS_THAN;
}

// This program's variables that the test build hands on (none in release builds).
void add_test_pass_through(Block& block) {
  std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> strings(GetEnvironmentStringsW(),
                                                                      &FreeEnvironmentStringsW);
  if (!strings) return;
  for (const wchar_t* entry = strings.get(); *entry; entry += wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const auto equals = text.find(L'=', 1);  // "=C:=C:\\..." entries begin with '='
    if (equals == std::wstring_view::npos || text.front() == L'=') continue;
    std::string name = narrow(text.substr(0, equals));
    if (passes_to_children_in_tests(name)) block.push_back({std::move(name), narrow(text.substr(equals + 1))});
  }
}

}  // namespace

std::expected<std::vector<EnvironmentEntry>, std::string> child_environment() {
  auto windows = windows_folder();
  if (!windows) return std::unexpected(windows.error());
  auto system32 = system32_folder();
  if (!system32) return std::unexpected(system32.error());
  auto program_data = known_folder(FOLDERID_ProgramData, "ProgramData");
  if (!program_data) return std::unexpected(program_data.error());
  auto program_files = known_folder(FOLDERID_ProgramFiles, "ProgramFiles");
  if (!program_files) return std::unexpected(program_files.error());
  auto profile = known_folder(FOLDERID_Profile, "profile");
  if (!profile) return std::unexpected(profile.error());
  auto roaming = known_folder(FOLDERID_RoamingAppData, "RoamingAppData");
  if (!roaming) return std::unexpected(roaming.error());
  auto local = known_folder(FOLDERID_LocalAppData, "LocalAppData");
  if (!local) return std::unexpected(local.error());

  const std::string sys = narrow(*system32);
  const std::string powershell_folder = sys + "\\WindowsPowerShell\\v1.0";
  auto temp_folder = temporary_folder();
  if (!temp_folder) return std::unexpected(temp_folder.error());
  const std::string temp = path_text(*temp_folder);
  const auto [processors, architecture] = processor();

  Block block{
      {"SystemRoot", narrow(*windows)},
      {"windir", narrow(*windows)},
      {"SystemDrive", narrow(windows->substr(0, 2))},
      {"ComSpec", sys + "\\cmd.exe"},
      {"PATHEXT", narrow(machine_pathext())},
      {"ProgramData", narrow(*program_data)},
      {"ProgramFiles", narrow(*program_files)},
      {"NUMBER_OF_PROCESSORS", processors},
      {"PROCESSOR_ARCHITECTURE", architecture},
      {"OS", "Windows_NT"},
      {"USERPROFILE", narrow(*profile)},
      {"APPDATA", narrow(*roaming)},
      {"LOCALAPPDATA", narrow(*local)},
      {"TEMP", temp},
      {"TMP", temp},
      {"PATH", sys + ";" + sys + "\\Wbem;" + powershell_folder},
      {"PSModulePath", powershell_folder + "\\Modules"},
  };
  add_test_pass_through(block);
  std::ranges::sort(block, less_ignoring_case);
  return block;
}

std::expected<std::filesystem::path, std::string> default_child_folder() {
  auto system32 = system32_folder();
  if (!system32) return std::unexpected(system32.error());
  return std::filesystem::path(*system32);
}

}  // namespace nimbra::platform
