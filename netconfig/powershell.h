// The one place that starts PowerShell: a raw run, a checked run and the administrator check.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbra {

struct PowerShellOutput {
  std::uint32_t exit_code = 0;
  std::string stdout_bytes;  // unchanged
  std::string stderr_bytes;  // unchanged
};

// Runs `powershell -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -Command {script}`
// hidden, standard input at end-of-file, both outputs read concurrently; no time limit.
// Error: "powershell failed: {system error}" when it cannot be started. Refused before it is
// started: a script holding a NUL character (the command line would cut it there), and one whose
// command line would pass Windows' limit of 32,767 characters (the system would refuse it, or a
// shell cut it).
std::expected<PowerShellOutput, std::string> run_powershell(std::string_view script);

// Exit code 0: the trimmed standard output (standard error is dropped). Otherwise
// "powershell error: {trimmed stderr, else trimmed stdout}". Output is decoded as lossy UTF-8.
std::expected<std::string, std::string> run_powershell_checked(std::string_view script);

// True exactly when the check ran and answered "true" in any letter case.
bool is_running_as_admin();

// The same runs with the PowerShell program given; the ones above pass the system's.
std::expected<PowerShellOutput, std::string> run_powershell_with(const std::filesystem::path& program,
                                                                 std::string_view script);
std::expected<std::string, std::string> run_powershell_checked_with(const std::filesystem::path& program,
                                                                    std::string_view script);
bool is_running_as_admin_with(const std::filesystem::path& program);

// The longest command line Windows starts: 32,767 characters with the terminating NUL.
inline constexpr std::size_t MAX_COMMAND_LINE_UNITS = 32766;

inline constexpr std::string_view ADMIN_CHECK_SCRIPT =
    "[bool](([Security.Principal.WindowsPrincipal] [Security.Principal.WindowsIdentity]::GetCurrent())"
    ".IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator))";

}  // namespace nimbra
