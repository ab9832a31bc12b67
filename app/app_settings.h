// The compiled-in settings of the application's one window.
#pragma once
#include "core/app_handle.h"
#include "platform/window_shell.h"

namespace nimbra {

inline constexpr int MAIN_WINDOW_WIDTH = 420;
inline constexpr int MAIN_WINDOW_HEIGHT = 760;

inline platform::WindowSpec main_window_spec() {
  platform::WindowSpec window_spec;
  window_spec.label = "main";
  window_spec.title = std::string(PRODUCT_NAME);
  window_spec.inner_width = MAIN_WINDOW_WIDTH;
  window_spec.inner_height = MAIN_WINDOW_HEIGHT;
  window_spec.resizable = false;
  window_spec.centred = true;
  window_spec.start_page = "index.html";
  return window_spec;
}

}  // namespace nimbra
