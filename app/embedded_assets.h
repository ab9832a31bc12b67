// The page's files and the application icon, compiled into the program at build time.
#pragma once
#include <span>
#include <string_view>

#include "platform/window_shell.h"

namespace nimbra {

std::span<const platform::PageFile> embedded_page_files();
std::string_view embedded_app_icon();  // ICO bytes

}  // namespace nimbra
