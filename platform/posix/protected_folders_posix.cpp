/*
 * Judges folders by owner and mode bits: the effective user must own a protected folder, while an
 * install folder may also belong to root. ensure_protected_folder makes the root's parents, then
 * hands make_private_folder and check_protected_folder to the shared walk as its create and check
 * steps. Failures travel as text, system errors through folder_error_text and broken rules as a
 * short reason.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/common/protected_folder_walk.h"
#include "platform/file_io.h"
#include "platform/protected_folders.h"

namespace nimbra::platform {
namespace {

std::string folder_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  // EEXIST counts as success whatever holds the name, a file or a link included, so
  // check_protected_folder has to pass before the folder is used.
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(folder_error_text(errno));
}

// Not following a link: a link on the way is itself the fault.
std::expected<struct stat, std::string> folder_status(const std::filesystem::path& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(folder_error_text(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("it is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("it is not a folder"));
  return st;
}

}  // namespace

std::expected<std::filesystem::path, std::string> protected_app_root(std::string_view identifier) {
  // An unset, empty or relative XDG_STATE_HOME falls through to HOME: with the value "state",
  // HOME=/home/u and the identifier "app", the root is /home/u/.local/state/app.
  if (const char* v = std::getenv("XDG_STATE_HOME"); v && *v && std::filesystem::path(v).is_absolute())
    return std::filesystem::path(v) / identifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(std::string("neither XDG_STATE_HOME nor HOME is set"));
  return std::filesystem::path(home) / ".local" / "state" / identifier;
}

std::expected<std::string, std::string> account_folder_name() { return std::to_string(::geteuid()); }

std::expected<void, std::string> protected_folder_rights() { return {}; }

std::expected<void, std::string> rename_folder_aside(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE: nothing already at `to` is replaced; a link is moved itself, not followed.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(folder_error_text(errno));
  return {};
}

std::expected<void, std::string> check_protected_folder(const std::filesystem::path& folder) {
  auto st = folder_status(folder);
  if (!st) return std::unexpected(st.error());
  if (st->st_uid != ::geteuid())
    return std::unexpected("it belongs to another user (uid " + std::to_string(st->st_uid) + ")");
  // The mask is 022: mode 0775 leaves 020 and is refused, 0755 leaves 0 and passes, since others
  // may read but not write.
  if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(std::string("group or others can write it"));
  return {};
}

std::expected<void, std::string> ensure_protected_folder(const std::filesystem::path& root,
                                                         const std::filesystem::path& folder) {
  // The root's parents (~/.local/state) are the account's own; mkdir -p them like any XDG folder.
  std::error_code ec;
  // mkdir makes one level only, so the parents must exist before the walk can create the root.
  std::filesystem::create_directories(root.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + path_text(root.parent_path()) + ": " + folder_error_text(ec.value()));
  return walk_protected_folders(root, folder, {.create = make_private_folder, .check = check_protected_folder});
}

std::expected<void, std::string> check_install_folder(const std::filesystem::path& folder) {
  struct stat st{};
  // stat follows links, unlike the lstat in folder_status, so a linked install folder is judged by
  // its target's owner and mode.
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(folder_error_text(errno));
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return std::unexpected("it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(std::string("group or others can write it"));
  return {};
}

}  // namespace nimbra::platform
