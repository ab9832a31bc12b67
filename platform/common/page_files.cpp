/*
 * Finds a page file by exact path; the pointer returned aims into the caller's span.
 */
#include "platform/window_shell.h"

namespace nimbra::platform {

const PageFile* find_page_file(std::span<const PageFile> page, std::string_view path) {
  for (const auto& file : page)
    if (file.path == path) return &file;
  return nullptr;
}

}  // namespace nimbra::platform
