// The program's frame: assembles the state, the command table and the window shell, runs the
// event loop, and on exit stops the stack before the process ends.
#pragma once
#include <span>
#include <string_view>

#include "platform/window_shell.h"

namespace nimbra {

struct EmbeddedAssets {
  std::span<const platform::PageFile> page;
  std::string_view icon_ico;
};

// Never returns: the process ends when the loop and the exit hook are done, or at once with a
// fatal message when the application cannot be built.
[[noreturn]] void run_application(EmbeddedAssets assets);

}  // namespace nimbra
