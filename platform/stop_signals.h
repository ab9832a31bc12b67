// The requests to end a program that has no window: SIGINT and SIGTERM on POSIX; Ctrl-C,
// Ctrl-Break and the closing of the console on Windows. The handler runs on an ordinary thread
// of its own (never in a signal context), so it may lock, log, run PowerShell and wait.
#pragma once
#include <expected>
#include <functional>
#include <string>

namespace nimbra::platform {

// POSIX: blocks the stop signals in the calling thread, so that every thread started after it
// inherits the block and only the watcher receives them. Call before any other thread starts.
// Windows: nothing to do.
void block_stop_signals();

// Starts the watcher. `on_stop` gets the signal number (SIGINT 2, SIGTERM 15; Windows: 2 for
// Ctrl-C and Ctrl-Break, 15 for the console closing or the session ending) and is expected
// not to return: it ends the process. Call once.
std::expected<void, std::string> watch_stop_signals(std::function<void(int)> on_stop);

}  // namespace nimbra::platform
