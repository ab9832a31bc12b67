#include "app/startup.h"

#include <cstdlib>
#include <optional>

#include "app/app_settings.h"
#include "app/command_table.h"
#include "core/commands.h"
#include "app/exit_hook.h"
#include "app/leftover_routes.h"
#include "app/page_bridge.h"
#include "platform/single_window.h"

namespace nimbra {

void run_application(EmbeddedAssets assets) {
  // A second window hands over to the first and ends before it touches anything. Without a claim
  // (the system refused it) the window goes on: the tunnel lock still keeps a second stack out.
  auto window_claim = platform::claim_session_window(APP_IDENTIFIER);
  if (window_claim && !*window_claim) {
    platform::bring_window_forward(main_window_settings().label);
    std::exit(0);
  }

  AppState state;  // one instance for the whole run; every holder takes its own share
  std::optional<WorkerPool> pool(std::in_place);
  const CommandEnv env{state, make_app_handle(), &*pool};
  give_back_leftover_routes(state, env.app);  // before the window takes any command

  platform::ShellConfig config;
  config.window = main_window_settings();
  config.page = assets.page;
  config.icon_ico = assets.icon_ico;
  config.version = std::string(APP_VERSION);
  config.identifier = std::string(APP_IDENTIFIER);
  config.on_call = make_page_call_handler(product_commands(), env);
  // The request may come while the loop still runs (a session end on Windows, after which the
  // system ends the process at once): it waits for a start under way itself.
  config.on_exit_request = [exit_share = state, &pool]() { run_exit_request(exit_share, *pool); };

  auto shell = platform::build_window_shell(std::move(config));
  if (!shell) {
    platform::show_fatal_error("cannot build the application: " + shell.error());
    std::exit(1);
  }
  platform::run_window_shell(**shell);  // returns after the exit request has stopped everything
  shell->reset();
  pool.reset();
  std::exit(0);
}

}  // namespace nimbra
