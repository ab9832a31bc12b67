/*
 * Puts the platform's process calls into the form the stack uses. A start yields one ChildProcess
 * owning the process and both output pipes, or an error; that record is later polled for an exit
 * code, which exit_status_text words for the journal.
 */
#include "stack/child_process.h"

#include <cstdio>

namespace nimbra {

std::expected<ChildProcess, std::string> spawn_child(const std::filesystem::path& program,
                                                     std::span<const std::string> args,
                                                     const std::optional<std::filesystem::path>& working_dir,
                                                     platform::ChildRights rights) {
  // The normal stop ends a child in order; should this program die first, the child dies with it.
  platform::LaunchRequest launch{program, {args.begin(), args.end()}, working_dir, platform::ChildStdin::inherit,
                               /*end_with_program=*/true, rights};
  auto spawned = platform::spawn_process(launch);
  if (!spawned) return std::unexpected(spawned.error());
  return ChildProcess{std::move(spawned->process), std::move(spawned->stdout_pipe), std::move(spawned->stderr_pipe)};
}

std::expected<std::optional<std::uint32_t>, std::string> child_exit_code(ChildProcess& child) {
  return child.process.try_exit_code();
}

std::string exit_status_text(std::uint32_t code) {
  // Windows exception statuses have the top bit set and are usually written in hexadecimal:
  // 0xC0000005 gives "exit code: 0xc0000005", while 1 gives "exit code: 1".
  if (code & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(code);
}

}  // namespace nimbra
