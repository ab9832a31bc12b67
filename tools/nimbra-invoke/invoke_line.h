#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/commands.h"

namespace nimbra {

// Runs one input line and returns the answer line, or nothing for a blank line. A line that
// cannot be read answers {"error":...} like a failed command; it never ends the runner.
std::optional<std::string> run_invoke_line(const CommandTable& table, const CommandEnv& env, std::string_view line);

}  // namespace nimbra
