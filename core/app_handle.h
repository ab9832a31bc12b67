// What the window shell (or the headless runner) tells the core about where it lives.
// Each folder query answers a path or the shell's description of why it cannot tell.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace nimbra {

inline constexpr std::string_view APP_IDENTIFIER = "com.orvane.tavrelclient";
inline constexpr std::string_view APP_VERSION = "0.1.0";
inline constexpr std::string_view PRODUCT_NAME = "Nimbra VPN";

using FolderQuery = std::function<std::expected<std::filesystem::path, std::string>()>;

struct AppHandle {
  FolderQuery app_data_dir;    // local application data joined with the identifier
  FolderQuery app_config_dir;  // roaming application data joined with the identifier
  FolderQuery resource_dir;    // the shell's resource folder: the executable's folder
};

// The handle of the real program: folders resolved by the platform from APP_IDENTIFIER.
AppHandle make_app_handle();

}  // namespace nimbra
