#include "stack/start_stack.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "core/log_journal.h"
#include "core/stack_status.h"
#include "core/text.h"
#include "netconfig/bypass_routes.h"
#include "netconfig/discovery.h"
#include "netconfig/powershell.h"
#include "netconfig/restore_routes.h"
#include "netconfig/route_record_file.h"
#include "platform/file_io.h"
#include "stack/child_process.h"
#include "stack/engine_endpoint.h"
#include "stack/leak_guard_switch.h"
#include "stack/output_reader.h"
#include "stack/payload_files.h"
#include "stack/stack_command_lines.h"
#include "stack/start_claim.h"
#include "stack/stop_child.h"

namespace nimbra {
namespace {

constexpr std::chrono::milliseconds kTun2socksSettle{450};
constexpr std::chrono::milliseconds kRoutesPause{450};

void log_system(const AppState& state, std::string_view text) { push_log(state, "system", text); }

// What the sequence has started and not yet recorded. If the start gives up, whether by a
// message or by an exception, it is undone in the stop command's order: routes, leak guard,
// tun2socks, engine. What the stops report is dropped; the answer is the failure that caused them.
struct StartedStack {
  AppState state;
  std::optional<ChildProcess> engine;
  std::optional<ChildProcess> tun2socks;
  std::optional<WintunRoutes> routes;
  std::optional<platform::LeakGuard> leak_guard;

  explicit StartedStack(AppState s) : state(std::move(s)) {}
  StartedStack(const StartedStack&) = delete;
  StartedStack& operator=(const StartedStack&) = delete;
  ~StartedStack() {
    if (routes) restore_system_routes(state, std::exchange(routes, std::nullopt));
    switch_leak_guard_off(state, std::exchange(leak_guard, std::nullopt));
    (void)stop_child(std::exchange(tun2socks, std::nullopt), "tun2socks");
    (void)stop_child(std::exchange(engine, std::nullopt), "tavrel");
  }
};

// Hands both output streams to reader threads, standard output first.
void start_readers(const AppState& state, std::string_view label, ChildProcess& child) {
  start_output_reader(state, label, std::move(child.stdout_pipe));
  start_output_reader(state, label, std::move(child.stderr_pipe));
}

// A runtime copy that no payload copy vouched for runs: say so.
void log_unverified(const AppState& state, const RuntimeHolds& holds) {
  for (const auto& path : holds.unverified)
    log_system(state, "The payload lacks " + platform::path_text(path.filename()) + ": running the unverified copy " +
                          platform::path_text(path) + " left by an earlier start");
}

}  // namespace

std::expected<StackStatus, std::string> start_stack(const AppState& state, const AppHandle& app, LaunchConfig config) {
  const std::string room_id(trim_unicode_white_space(config.roomId));
  if (room_id.empty()) return std::unexpected("Room ID is required");
  const std::string key_hex(trim_unicode_white_space(config.keyHex));
  if (key_hex.empty()) return std::unexpected("Key is required");
  const bool wintun = config.useWintunTunnel;
  const std::uint16_t port = config.socksPort;

  // The claim and its tunnel lock are held until the start has recorded its stack or undone
  // everything it started (declared before `started`, so they outlive the undoing).
  auto claim = claim_start(state);
  if (!claim) return std::unexpected(claim.error());
  if (auto tunnel = claim->take_tunnel_lock(app); !tunnel) return std::unexpected(tunnel.error());

  if (wintun && !is_running_as_admin()) return std::unexpected(std::string(ADMIN_REQUIRED));

  // The runtime copies stay held unchanged until their child runs them (payload_files.h).
  RuntimeHolds engine_holds;
  auto engine_exe = prepare_engine_runtime(app, system_payload_places(), &engine_holds);
  if (!engine_exe) return std::unexpected(engine_exe.error());
  log_unverified(state, engine_holds);

  StartedStack started(state);
  log_system(state, engine_launch_line(*engine_exe, room_id, port));
  const auto engine_args = engine_arguments(room_id, key_hex, port);
  auto engine = spawn_child(*engine_exe, engine_args, std::nullopt, platform::ChildRights::restricted);
  if (!engine) return std::unexpected("cannot start tavrel: " + engine.error());
  started.engine = std::move(*engine);
  engine_holds = {};
  const std::uint32_t engine_pid = child_pid(*started.engine);
  log_system(state, "Started tavrel (pid=" + std::to_string(engine_pid) + ")");
  start_readers(state, "tavrel", *started.engine);

  // Ready only when the endpoint is the engine's own and the engine still runs.
  if (auto ready = wait_for_engine_endpoint(state, *started.engine, port); !ready) return std::unexpected(ready.error());

  if (!wintun) {
    log_system(state, "Wintun disabled, running in SOCKS-only mode");
  } else {
    RuntimeHolds tun2socks_holds;  // wintun.dll too: held until tun2socks has loaded it, after the settle
    auto tun2socks_files = prepare_tun2socks_runtime(app, system_payload_places(), &tun2socks_holds);
    if (!tun2socks_files) return std::unexpected(tun2socks_files.error());
    log_unverified(state, tun2socks_holds);

    const auto tun2socks_args =
        tun2socks_arguments(WINTUN_ADAPTER_NAME, port, config.mtu, trim_unicode_white_space(config.tunLogLevel));
    auto tun2socks = spawn_child(tun2socks_files->executable, tun2socks_args, tun2socks_files->folder);
    if (!tun2socks) return std::unexpected("cannot start tun2socks: " + tun2socks.error());
    started.tun2socks = std::move(*tun2socks);
    log_system(state, "Started tun2socks (pid=" + std::to_string(child_pid(*started.tun2socks)) + ")");
    start_readers(state, "tun2socks", *started.tun2socks);

    std::this_thread::sleep_for(kTun2socksSettle);
    // A failed question counts as still running.
    if (auto ended = child_exit_code(*started.tun2socks); ended && *ended)
      return std::unexpected("tun2socks exited immediately: " + exit_status_text(**ended) +
                             ". Check tun2socks.exe/wintun.dll compatibility.");
    tun2socks_holds = {};
    std::this_thread::sleep_for(kRoutesPause);

    // Each plan is on disk before the change it announces, should the program die in between, and
    // in the undo guard, so a configuration that fails part-way is given back too.
    const std::vector<ChildToRecord> children{{"tun2socks", child_pid(*started.tun2socks), tun2socks_files->executable},
                                              {"tavrel", engine_pid, *engine_exe}};
    // The leak guard goes on between the interface script and the bypass routes; its failure
    // is told apart from the routes' own.
    std::optional<std::string> guard_failure;
    const platform::LeakGuardPlan guard_plan{0, *engine_exe, tun2socks_files->executable, port};
    auto routes = configure_wintun_routes(
        state, engine_pid, config,
        [&](const WintunRoutes& plan) {
          keep_route_record(state, make_route_record(plan, children));
          started.routes = plan;
        },
        [&](const WintunRoutes& plan) -> std::expected<void, std::string> {
          platform::LeakGuardPlan on_adapter = guard_plan;
          on_adapter.tunnel_if_index = plan.adapter_if_index;
          auto guard = switch_leak_guard_on(state, config.leakGuard, on_adapter);
          if (!guard) {
            guard_failure = guard.error();
            return std::unexpected(guard.error());
          }
          started.leak_guard = std::move(*guard);
          return {};
        });
    if (guard_failure) return std::unexpected("failed to set up the leak guard: " + *guard_failure);
    if (!routes) return std::unexpected("failed to configure Wintun routes: " + routes.error());
    started.routes = std::move(*routes);
  }

  auto guard = state.lock();
  if (!guard) return std::unexpected(guard.error());  // `started` undoes everything
  StateRecord& record = **guard;
  record.wintun_mode = wintun;
  record.engine_child = std::exchange(started.engine, std::nullopt);
  record.tun2socks_child = std::exchange(started.tun2socks, std::nullopt);
  record.wintun_routes = std::exchange(started.routes, std::nullopt);
  record.leak_guard = std::exchange(started.leak_guard, std::nullopt);
  record.reconnect_tries.clear();  // a new stack gets its own tries
  claim->release_into(record);
  return current_status(record);
}

}  // namespace nimbra
