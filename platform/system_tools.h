// Where the system programs the core runs live: `powershell`, `netstat`, `taskkill`.
// Windows: the System32 folder only, so a file planted in the working folder never runs.
// Linux: the absolute folders of PATH (relative entries are skipped for the same reason).
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nimbra::platform {

std::expected<std::filesystem::path, std::string> system_tool_path(std::string_view name);

}  // namespace nimbra::platform
