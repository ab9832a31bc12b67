// A started child of the stack as the core holds it: the process and, until the start sequence
// hands them to the output readers, the reading ends of its two output pipes.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/process.h"

namespace nimbra {

// Move-only; dropping it closes what it still holds and leaves the process running.
struct ChildProcess {
  platform::Process process;
  platform::PipeReader stdout_pipe;  // open until handed to a reader
  platform::PipeReader stderr_pipe;
};

inline std::uint32_t child_pid(const ChildProcess& child) { return child.process.pid(); }

// Starts a stack child hidden, with standard output and standard error piped to the core and
// standard input inherited. working_dir none: the core's working folder. The error is the
// system's description of the refusal.
std::expected<ChildProcess, std::string> spawn_child(const std::filesystem::path& program,
                                                     std::span<const std::string> args,
                                                     const std::optional<std::filesystem::path>& working_dir);

// Without waiting: the exit code once the child has ended, none while it runs.
std::expected<std::optional<std::uint32_t>, std::string> child_exit_code(ChildProcess& child);

// "exit code: " and the code: decimal, or "0x" and lower-case hexadecimal when its top bit is set.
std::string exit_status_text(std::uint32_t code);

}  // namespace nimbra
