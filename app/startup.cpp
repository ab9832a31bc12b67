#include "app/startup.h"

#include <chrono>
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
namespace {

// How long a second start waits for the first one's window (which may still be opening) to show.
constexpr std::chrono::seconds SECOND_START_WAIT{10};

}  // namespace

void run_application(EmbeddedAssets assets) {
  AppState state;  // one instance for the whole run; every holder takes its own share
  std::optional<WorkerPool> pool(std::in_place);
  const CommandEnv env{state, make_app_handle(), &*pool};
  // A crashed run's routes come back before anything else, a second start included: nothing
  // another program does to the window claim may keep them out. A record whose writer still runs
  // (the first window) is left to it.
  give_back_leftover_routes(state, env.app);  // before the window takes any command

  // A second window hands over to the first and ends. Without a claim (the system refused it, or
  // another program took its name) the window goes on: the tunnel lock still keeps a second stack out.
  auto window_claim = platform::claim_session_window(APP_IDENTIFIER);
  if (window_claim && !*window_claim) {
    auto forward = platform::bring_window_forward(main_window_settings().label, SECOND_START_WAIT);
    pool.reset();
    if (!forward) {
      platform::show_fatal_error("Nimbra VPN is already running in this session, so this start ends; but " +
                                 forward.error() + ". If no Nimbra VPN window shows, end nimbra-vpn.exe in Task "
                                 "Manager and start Nimbra VPN again.");
      std::exit(1);
    }
    std::exit(0);
  }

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
