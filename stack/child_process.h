// Starting a child of the stack and asking after its end. The record the state holds,
// ChildProcess, is defined with the state's other records.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "core/state_records.h"
#include "platform/process.h"

namespace nimbra {

// Starts a stack child hidden, with standard output and standard error piped to the core and
// standard input inherited, tied to this program's life (platform/process_lifetime.h).
// working_dir none: the system's folder for children (platform/child_environment.h). The engine,
// which parses what arrives from the internet and needs only sockets, runs with
// platform::ChildRights::restricted. The error is the system's description of the refusal.
std::expected<ChildProcess, std::string> spawn_child(const std::filesystem::path& program,
                                                     std::span<const std::string> args,
                                                     const std::optional<std::filesystem::path>& working_dir,
                                                     platform::ChildRights rights = platform::ChildRights::same);

// Without waiting: the exit code once the child has ended, none while it runs.
std::expected<std::optional<std::uint32_t>, std::string> child_exit_code(ChildProcess& child);

// "exit code: " and the code: decimal, or "0x" and lower-case hexadecimal when its top bit is set.
std::string exit_status_text(std::uint32_t code);

}  // namespace nimbra
