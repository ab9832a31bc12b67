// The page's side of the command surface: a call arrives from the window shell as a command
// name and JSON text, is dispatched to the command table, and goes back as JSON text or the
// one error text.
#pragma once
#include "core/commands.h"
#include "platform/window_shell.h"

namespace nimbra {

platform::CallHandler make_page_call_handler(CommandTable table, CommandEnv env);

}  // namespace nimbra
