// Headless command runner: the window's command table without the window. Reads one command a
// line from stdin ("NAME" or "NAME {json}"), runs them one after another and prints one JSON
// line per answer: {"ok":value} or {"error":"text"}. End of input, SIGINT and SIGTERM end it
// the way closing the window ends the program (runner_end.h). On Windows it runs only elevated.
#include <iostream>
#include <string>

#include "app/command_table.h"
#include "app/leftover_routes.h"
#include "core/commands.h"
#include "platform/process_hardening.h"
#include "platform/protected_folders.h"
#include "tools/nimbra-invoke/invoke_line.h"
#include "tools/nimbra-invoke/runner_end.h"

int main() {
  nimbra::platform::harden_process();  // before any other code runs or loads
  // The runner has no manifest, so it may run without elevation; it would then make the protected
  // root as the user's, which every later start refuses. It says so before touching any folder.
  if (auto rights = nimbra::platform::protected_folder_rights(); !rights) {
    std::cerr << "nimbra-invoke needs administrator rights: it keeps its runtime copies and route record in "
                 "folders that only administrators may create or change, and touches none of them without "
                 "those rights. Run it from a prompt started with \"Run as administrator\".\n";
    return 1;
  }
  nimbra::prepare_runner_end();
  std::ios::sync_with_stdio(false);
  nimbra::WorkerPool pool;
  const nimbra::CommandEnv env{nimbra::AppState{}, nimbra::make_app_handle(), &pool};
  nimbra::give_back_leftover_routes(env.state, env.app);  // before the first command
  const nimbra::CommandTable table = nimbra::product_commands();
  nimbra::end_runner_on_stop_signals(env.state, pool);

  std::string line;
  while (std::getline(std::cin, line)) {
    auto answer = nimbra::run_invoke_line(table, env, line);
    if (!answer) continue;  // blank line
    std::cout << *answer << '\n' << std::flush;
  }
  nimbra::end_runner(env.state, pool, 0);
}
