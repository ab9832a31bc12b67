#include <windows.h>

#include <utility>

#include "platform/stop_signals.h"
#include "platform/win32/os_error.h"

namespace nimbra::platform {
namespace {

// The console calls its handler without a context pointer; the reaction is set once, before
// the handler is registered, and never changed.
std::function<void(int)>& stop_reaction() {
  static std::function<void(int)> reaction;
  return reaction;
}

// Runs on a thread the system creates for the event. For the closing of the console the system
// ends the process when the handler returns (or after its grace period), so the reaction runs
// here, to its end.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      stop_reaction()(2);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_reaction()(15);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void block_stop_signals() {}

std::expected<void, std::string> watch_stop_signals(std::function<void(int)> on_stop) {
  stop_reaction() = std::move(on_stop);
  if (!SetConsoleCtrlHandler(on_console_event, TRUE))
    return std::unexpected("cannot watch console events: " + os_error_text(GetLastError()));
  return {};
}

}  // namespace nimbra::platform
