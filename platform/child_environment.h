// What a child of this program starts with. The program runs elevated, yet its own environment
// comes from the user's settings (HKCU\Environment on Windows), and a variable there can make a
// child load code of the user's choosing: a PowerShell module path that shadows a system module,
// a .NET profiler DLL. So no child inherits that environment; every child gets this block, built
// from the machine's and the account's own settings, and starts in a folder chosen here.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::platform {

struct EnvironmentEntry {
  std::string name;   // UTF-8
  std::string value;  // UTF-8
};

// The block for every child, sorted by name (Windows: ignoring case).
// Windows: SystemRoot, windir, SystemDrive, ComSpec, PATHEXT, ProgramData, ProgramFiles,
// NUMBER_OF_PROCESSORS, PROCESSOR_ARCHITECTURE and OS as the system reports them; USERPROFILE,
// APPDATA and LOCALAPPDATA of the account; TEMP and TMP the protected root's temp folder
// (%ProgramData%\{identifier}\temp, made and checked as platform/protected_folders.h says, never
// the account's TEMP, which its user can write unelevated); PATH (System32, its Wbem and Windows
// PowerShell folders) and PSModulePath (the system's module folder only). An error when the temp
// folder cannot be made or fails its check.
// POSIX: a fixed PATH of the system's folders, the account's HOME, the locale.
// Builds with test hooks add this program's variables that pass_to_children_in_tests names.
std::expected<std::vector<EnvironmentEntry>, std::string> child_environment();

// Where a child that names no working folder starts: System32 on Windows, "/" on POSIX. Both
// always exist, only administrators can write them, and a child started there keeps no user's
// folder in use.
std::expected<std::filesystem::path, std::string> default_child_folder();

// Whether this program's variable `name` is handed on to children as well: in builds with test
// hooks, the switches the stand-ins and the test child read and the sanitizer runtimes' options
// (so children write their reports where the test run collects them); in release builds, none.
bool passes_to_children_in_tests(std::string_view name);

}  // namespace nimbra::platform
