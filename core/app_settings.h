// The compiled-in settings of the application's one window.
#pragma once
#include "core/app_handle.h"
#include "platform/window_shell.h"

namespace nimbra {

inline constexpr int MAIN_WINDOW_WIDTH = 420;
inline constexpr int MAIN_WINDOW_HEIGHT = 760;

inline platform::WindowSpec main_window_spec() {
  platform::WindowSpec spec;
  spec.label = "main";
  // std::string's constructor from a string_view is explicit, so the conversion is spelled out.
  spec.title = std::string(PRODUCT_NAME);
  spec.inner_width = MAIN_WINDOW_WIDTH;
  spec.inner_height = MAIN_WINDOW_HEIGHT;
  // With resizing off, 420 by 760 is the only inner size requested here.
  spec.resizable = false;
  spec.centred = true;
  spec.start_page = "index.html";
  return spec;
}

}  // namespace nimbra
