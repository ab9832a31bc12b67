// Shared by the two systems' protected folders: create and check each folder from the root down,
// in order, so that no folder is entered before the one above it has passed.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace nimbra::platform {

struct ProtectedFolderSteps {
  // Makes the folder if it is missing, protected from the start; an existing one is left as it is.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> create;
  // Why the existing folder cannot be trusted, if it cannot.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> check;
};

// Renames the folder entry itself (a link or junction is moved, never followed) to `to`, which
// must not exist yet; each system's own call.
std::expected<void, std::string> rename_folder_aside(const std::filesystem::path& from, const std::filesystem::path& to);

std::expected<void, std::string> walk_protected_folders(const std::filesystem::path& root,
                                                        const std::filesystem::path& folder,
                                                        const ProtectedFolderSteps& steps);

}  // namespace nimbra::platform
