// Per-user and per-process folders. Windows: known folders and the module path.
// Linux: the XDG base directories and /proc/self/exe.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace nimbra::platform {

// The user's local application-data folder (FOLDERID_LocalAppData; XDG_DATA_HOME or ~/.local/share).
std::expected<std::filesystem::path, std::string> local_app_data_dir();
// The user's roaming application-data folder (FOLDERID_RoamingAppData; XDG_CONFIG_HOME or ~/.config).
std::expected<std::filesystem::path, std::string> roaming_app_data_dir();
// The full path of the running executable.
std::expected<std::filesystem::path, std::string> executable_path();
// The current working folder.
std::expected<std::filesystem::path, std::string> current_dir();

}  // namespace nimbra::platform
