// The compiled-in settings of the application's one window.
#pragma once
#include "core/app_handle.h"
#include "platform/window_shell.h"

namespace nimbra {

// The bare WebKitGTK window in bench repeats this size as plain numbers, so its memory figure
// compares like with like only while both agree.
inline constexpr int MAIN_WINDOW_WIDTH = 420;
inline constexpr int MAIN_WINDOW_HEIGHT = 760;

inline platform::WindowSettings main_window_settings() {
  platform::WindowSettings window_settings;
  // A second start looks for the first window by this same label.
  window_settings.label = "main";
  window_settings.title = std::string(PRODUCT_NAME);
  window_settings.inner_width = MAIN_WINDOW_WIDTH;
  window_settings.inner_height = MAIN_WINDOW_HEIGHT;
  window_settings.resizable = false;
  window_settings.centred = true;
  window_settings.start_page = "index.html";
  return window_settings;
}

}  // namespace nimbra
