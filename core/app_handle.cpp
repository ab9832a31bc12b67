#include "core/app_handle.h"

#include "platform/folders.h"

namespace nimbra {

AppHandle make_app_handle() {
  const std::string id(APP_IDENTIFIER);
  AppHandle app;
  app.app_data_dir = [id]() -> std::expected<std::filesystem::path, std::string> {
    auto base = platform::local_app_data_dir();
    if (!base) return std::unexpected(base.error());
    return *base / id;
  };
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
