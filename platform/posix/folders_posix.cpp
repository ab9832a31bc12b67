/*
 * Finds the per-user data and configuration folders from the environment, and the program's own
 * path and working folder from the system; nothing is created or checked for existence.
 */
#include <cstdlib>
#include <system_error>

#include "platform/folders.h"

namespace nimbra::platform {
namespace {

// XDG rule: the variable when it holds an absolute path, else $HOME joined with the fallback.
std::expected<std::filesystem::path, std::string> xdg_dir(const char* variable, const char* fallback) {
  // An unset, empty or relative value is passed over: with XDG_DATA_HOME=data and HOME=/home/u the
  // data folder is /home/u/.local/share.
  if (const char* v = std::getenv(variable); v && *v && std::filesystem::path(v).is_absolute())
    return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(std::string("neither ") + variable + " nor HOME is set");
  return std::filesystem::path(home) / fallback;
}

}  // namespace

std::expected<std::filesystem::path, std::string> local_app_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> roaming_app_data_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::error_code ec;
  // The kernel keeps this link to the running executable, so the answer depends on neither argv[0]
  // nor the working folder.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return p;
}

std::expected<std::filesystem::path, std::string> current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return p;
}

}  // namespace nimbra::platform
