/*
 * All runs end in one function that refuses unusable scripts, starts the program and returns its
 * raw bytes. The checked run builds on it: it decodes and trims those bytes and lets the exit code
 * decide between answer and error, and the administrator check compares such an answer with
 * "true". The functions that take no program path look PowerShell up first and then call their
 * counterpart, so a failed lookup gets the same "powershell failed: " prefix as a failed start.
 */
#include "netconfig/powershell.h"

#include "core/text.h"
#include "core/utf8_lossy.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/system_tools.h"

namespace nimbra {
namespace {

// The trimmed result is copied into a string of its own before the decoded temporary is destroyed;
// handing out a view of it would leave the caller with dangling text.
std::string trimmed_text(const std::string& bytes) {
  return std::string(trim_unicode_white_space(decode_utf8_lossy(bytes)));
}

// Folds only A-Z, so the result does not depend on the locale; other bytes must match exactly.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<PowerShellOutput, std::string> run_powershell_with(const std::filesystem::path& program,
                                                                 std::string_view script) {
  // A command line ends at the first NUL, so PowerShell would run only the part before it: refuse
  // the whole script rather than run a different one.
  if (script.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("powershell failed: the script holds a NUL character"));
  platform::LaunchRequest launch{program,
                             {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-Command",
                              std::string(script)},
                             std::nullopt,
                             platform::ChildStdin::empty};
  // The line as the process service builds it: the program's path, then the arguments quoted.
  std::vector<std::string> line{platform::path_text(program)};
  // The limit applies to the quoted line, not to the bare script: the program's path, the switches
  // and the escapes for embedded quotes all count, so a script slightly under the limit can still
  // be refused.
  line.insert(line.end(), launch.args.begin(), launch.args.end());
  if (const std::size_t units = utf16_length(platform::quote_windows_command_line(line)); units > MAX_COMMAND_LINE_UNITS)
    return std::unexpected("powershell failed: the script's command line has " + std::to_string(units) +
                           " characters, more than the " + std::to_string(MAX_COMMAND_LINE_UNITS) + " Windows takes");
  auto run = platform::run_to_end(launch);
  if (!run) return std::unexpected("powershell failed: " + run.error());
  return PowerShellOutput{run->exit_code, std::move(run->stdout_bytes), std::move(run->stderr_bytes)};
}

std::expected<std::string, std::string> run_powershell_checked_with(const std::filesystem::path& program,
                                                                    std::string_view script) {
  auto run = run_powershell_with(program, script);
  if (!run) return std::unexpected(run.error());
  std::string out = trimmed_text(run->stdout_bytes);
  if (run->exit_code == 0) return out;
  std::string err = trimmed_text(run->stderr_bytes);
  // Some failures leave standard error empty, and then the standard output is the only explanation
  // there is.
  return std::unexpected("powershell error: " + (err.empty() ? out : err));
}

bool is_running_as_admin_with(const std::filesystem::path& program) {
  auto answer = run_powershell_checked_with(program, ADMIN_CHECK_SCRIPT);
  // PowerShell prints a boolean as "True", hence the comparison without regard to case. A failed
  // run counts as not being administrator.
  return answer && equals_ascii_case_insensitive(*answer, "true");
}

std::expected<PowerShellOutput, std::string> run_powershell(std::string_view script) {
  auto program = platform::system_tool_path("powershell");
  if (!program) return std::unexpected("powershell failed: " + program.error());
  return run_powershell_with(*program, script);
}

std::expected<std::string, std::string> run_powershell_checked(std::string_view script) {
  auto program = platform::system_tool_path("powershell");
  if (!program) return std::unexpected("powershell failed: " + program.error());
  return run_powershell_checked_with(*program, script);
}

bool is_running_as_admin() {
  auto program = platform::system_tool_path("powershell");
  return program && is_running_as_admin_with(*program);
}

}  // namespace nimbra
