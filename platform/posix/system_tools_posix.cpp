/*
 * Looks a tool up in PATH's absolute folders, in order, and returns the first regular file this
 * process may execute, or the ENOENT text.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/system_tools.h"

namespace nimbra::platform {

std::expected<std::filesystem::path, std::string> system_tool_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Without another colon, dir is the whole remainder and the emptied rest ends the loop.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // never the working folder
    const auto candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    // X_OK also succeeds on a searchable folder, hence the file test.
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::unexpected(std::string(std::strerror(ENOENT)) + " (os error " + std::to_string(ENOENT) + ")");
}

}  // namespace nimbra::platform
