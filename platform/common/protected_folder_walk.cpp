// The walk from the root down that both systems share; each system checks and creates one folder.
#include "platform/common/protected_folder_walk.h"

#include "platform/file_io.h"

namespace nimbra::platform {

// The first failure ends the walk, and folders created before it stay. With root /a and folder
// /a/b/c the step runs on /a, /a/b and /a/b/c.
std::expected<void, std::string> walk_protected_folders(const std::filesystem::path& root,
                                                        const std::filesystem::path& folder,
                                                        const ProtectedFolderSteps& steps) {
  // Works on the text alone, so no link is followed: equal paths give ".", and a folder beside or
  // above the root gives a leading "..".
  const auto relative = folder.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..")
    return std::unexpected("refusing folder " + path_text(folder) + ": it is not inside " + path_text(root) +
                           "; remove it so that the program can create it anew");
  std::filesystem::path current = root;
  auto step = [&]() -> std::expected<void, std::string> {
    if (auto made = steps.create(current); !made)
      return std::unexpected("cannot create " + path_text(current) + ": " + made.error());
    if (auto checked = steps.check(current); !checked)
      return std::unexpected("refusing folder " + path_text(current) + ": " + checked.error() +
                             "; remove it so that the program can create it anew");
    return {};
  };
  if (auto first = step(); !first) return first;
  for (const auto& part : relative) {
    if (part == ".") continue;
    // The test above sees only the first part. /a/b/../../c relative to /a is b/../../c, so a
    // later ".." has to be stopped here, before it is appended.
    if (part == "..")
      return std::unexpected("refusing folder " + path_text(folder) + ": it is not inside " + path_text(root) +
                             "; remove it so that the program can create it anew");
    current /= part;
    if (auto next = step(); !next) return next;
  }
  return {};
}

}  // namespace nimbra::platform
