// Taking back a root that someone else made first: the same on both systems, around each
// system's check and rename.
#include <chrono>
#include <cstdio>

#include "platform/common/protected_folder_walk.h"
#include "platform/file_io.h"
#include "platform/protected_folders.h"

namespace nimbra::platform {
namespace {

// {root}.foreign-{UTC time}, with a number after it when a take-back in the same second left one.
std::filesystem::path aside_name(const std::filesystem::path& root, int attempt) {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, ".foreign-%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::filesystem::path aside = root;
  aside += stamp;
  if (attempt > 0) aside += "-" + std::to_string(attempt);
  return aside;
}

// Anything there, a dangling link included.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return file_attributes_readable(path) || std::filesystem::is_symlink(path, ec);
}

}  // namespace

std::expected<std::optional<TakenBackRoot>, std::string> take_back_protected_root(const std::filesystem::path& root) {
  if (!entry_exists(root)) return std::nullopt;
  const auto checked = check_protected_folder(root);
  if (checked) return std::nullopt;
  const std::string foreign = "the folder " + path_text(root) + " is not one this program made (" + checked.error() +
                              "), and it cannot be moved aside: ";
  if (auto rights = protected_folder_rights(); !rights) return std::unexpected(foreign + rights.error());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto aside = aside_name(root, attempt);
    if (entry_exists(aside)) continue;
    auto moved = rename_folder_aside(root, aside);
    if (!moved) return std::unexpected(foreign + moved.error());
    return TakenBackRoot{aside, checked.error()};
  }
  return std::unexpected(foreign + "every name beside it is taken");
}

}  // namespace nimbra::platform
