/*
 * Builds the folder queries an AppHandle carries and derives from them the per-account place below
 * the protected root. Building the handle looks nothing up: each query asks the platform when
 * called and passes a failure on as text.
 */
#include "core/app_handle.h"

#include "platform/folders.h"
#include "platform/protected_folders.h"

namespace nimbra {

std::expected<ProtectedPlace, std::string> protected_place(const AppHandle& app) {
  // Calling an empty std::function throws std::bad_function_call, so a handle without this query
  // is answered with an error first.
  if (!app.protected_dir) return std::unexpected(std::string("app data dir error: no protected folder"));
  auto root = app.protected_dir();
  if (!root) return std::unexpected("app data dir error: " + root.error());
  auto account = platform::account_folder_name();
  if (!account) return std::unexpected("app data dir error: cannot tell this account: " + account.error());
  return ProtectedPlace{*root, *root / "runtime" / *account};
}

AppHandle make_app_handle() {
  const std::string id(APP_IDENTIFIER);
  AppHandle app;
  app.protected_dir = [id]() { return platform::protected_app_root(id); };
  app.app_config_dir = [id]() -> std::expected<std::filesystem::path, std::string> {
    auto base = platform::roaming_app_data_dir();
    if (!base) return std::unexpected(base.error());
    return *base / id;
  };
  app.resource_dir = []() -> std::expected<std::filesystem::path, std::string> {
    auto exe = platform::executable_path();
    if (!exe) return std::unexpected(exe.error());
    return exe->parent_path();
  };
  return app;
}

}  // namespace nimbra
