// The desktop window shell: one fixed window that shows the embedded page, carries the page's
// command calls to a handler, answers the version query, and runs the event loop until the
// window is closed. Linux: WebKitGTK (platform/gtk). Windows: Win32 (platform/win32).
// The shell knows nothing of the commands: calls cross it as a name and JSON text.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace nimbra::platform {

// One file of the page, compiled into the program; path relative to the page's root ("index.html").
struct PageFile {
  std::string_view path;
  std::string_view mime_type;
  std::string_view bytes;
};

struct WindowSettings {
  std::string label;
  std::string title;
  int inner_width = 0;   // logical units; the display's scale factor applies
  int inner_height = 0;
  bool resizable = false;
  bool centred = true;
  std::string start_page;  // the page file the window opens
};

// The answer of one call: the result as JSON text, or the one error text.
using CallAnswer = std::expected<std::string, std::string>;
// May be called from any thread; the shell carries the answer back to its own loop.
using CallDone = std::function<void(CallAnswer)>;
// Runs on the loop's thread for every command call of the page.
using CallHandler = std::function<void(std::string_view name, std::string_view args_json, CallDone done)>;

struct ShellConfig {
  WindowSettings window;
  std::span<const PageFile> page;
  std::string_view icon_ico;  // the application icon as ICO bytes
  std::string version;        // what the version query answers
  std::string identifier;     // the application identifier: names the per-user data folder
  CallHandler on_call;
  // Runs on the loop's thread once the last window is gone, before run_window_shell returns.
  std::function<void()> on_exit_request;
};

struct WindowShell;  // the built application: its window exists, its loop has not run yet

struct WindowShellDeleter {
  void operator()(WindowShell* shell) const;
};
using WindowShellPtr = std::unique_ptr<WindowShell, WindowShellDeleter>;

// Builds the application from its settings and creates the window; on failure nothing is shown.
std::expected<WindowShellPtr, std::string> build_window_shell(ShellConfig config);

// Runs the event loop until the window is closed, then the exit request, then returns.
void run_window_shell(WindowShell& shell);

// Finds a page file by its path, or nullptr.
const PageFile* find_page_file(std::span<const PageFile> page, std::string_view path);

}  // namespace nimbra::platform

namespace nimbra::platform {
// Tells the user that the program cannot start (stderr on Linux, a message box on Windows).
void show_fatal_error(std::string_view text);
}  // namespace nimbra::platform
