// What the window shell (or the headless runner) tells the core about where it lives.
// Each folder query answers a path or the shell's description of why it cannot tell.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace nimbra {

inline constexpr std::string_view APP_IDENTIFIER = "com.orvane.tavrelclient";
// The build gives the platform the same name (its children's temporary folder lies below the root).
static_assert(APP_IDENTIFIER == NIMBRA_APP_IDENTIFIER);
inline constexpr std::string_view APP_VERSION = "0.1.0";
inline constexpr std::string_view PRODUCT_NAME = "Nimbra VPN";

using FolderQuery = std::function<std::expected<std::filesystem::path, std::string>()>;

struct AppHandle {
  // The program's own folder among those only administrators can change (platform/protected_folders.h):
  // %ProgramData% joined with the identifier; Linux: $XDG_STATE_HOME joined with it.
  FolderQuery protected_dir;
  FolderQuery app_config_dir;  // roaming application data joined with the identifier
  FolderQuery resource_dir;    // the shell's resource folder: the executable's folder
};

// Where this account's runtime copies and route record live: `account` is root\runtime\{account's
// SID or user ID}. Every folder from `root` down is checked before each use
// (platform::ensure_protected_folder), so both are kept together.
struct ProtectedPlace {
  std::filesystem::path root;
  std::filesystem::path account;
};

// Not created here. Error: "app data dir error: {error}".
std::expected<ProtectedPlace, std::string> protected_place(const AppHandle& app);

// The handle of the real program: folders resolved by the platform from APP_IDENTIFIER.
AppHandle make_app_handle();

}  // namespace nimbra
