#include "stack/reconnect.h"

#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/log_journal.h"
#include "core/text.h"
#include "netconfig/discovery.h"
#include "netconfig/route_record_file.h"
#include "netconfig/tunnel_interface.h"
#include "platform/process_lifetime.h"
#include "stack/check_stack.h"
#include "stack/child_process.h"
#include "stack/engine_endpoint.h"
#include "stack/leak_guard_switch.h"
#include "stack/output_reader.h"
#include "stack/payload_files.h"
#include "stack/stack_command_lines.h"
#include "stack/stop_child.h"

namespace nimbra {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTun2socksSettle{450};

// One second of the schedule. Test-hook builds may shorten it (NIMBRA_TEST_RECONNECT_SECOND_MS), so
// that five tries fit in a test; the journal still names the schedule's seconds.
std::chrono::milliseconds schedule_second() {
#if NIMBRA_TEST_HOOKS
  if (const char* ms = std::getenv("NIMBRA_TEST_RECONNECT_SECOND_MS"); ms != nullptr && *ms != 0)
    return std::chrono::milliseconds(std::strtoul(ms, nullptr, 10));
#endif
  return std::chrono::seconds(1);
}

void start_readers(const AppState& state, std::string_view label, ChildProcess& child) {
  start_output_reader(state, label, std::move(child.stdout_pipe));
  start_output_reader(state, label, std::move(child.stderr_pipe));
}

// What one try started, stopped again unless it is recorded.
struct TryResult {
  AppState state;
  std::optional<ChildProcess> engine;
  std::optional<ChildProcess> tun2socks;
  std::optional<WintunRoutes> routes;             // the routes with the new adapter, when it moved
  std::optional<platform::LeakGuard> new_guard;   // for the new adapter, when it moved

  explicit TryResult(AppState s) : state(std::move(s)) {}
  TryResult(const TryResult&) = delete;
  TryResult& operator=(const TryResult&) = delete;
  ~TryResult() {
    switch_leak_guard_off(state, std::exchange(new_guard, std::nullopt));
    (void)stop_child(std::exchange(tun2socks, std::nullopt), "tun2socks");
    (void)stop_child(std::exchange(engine, std::nullopt), "tavrel");
  }
};

// What the record says the try must start again.
struct Missing {
  bool engine = false;
  bool tun2socks = false;
  std::uint32_t engine_pid = 0;     // the running engine's, when only tun2socks is missing
  std::uint32_t tun2socks_pid = 0;  // the running tun2socks', when only the engine is missing
  std::optional<WintunRoutes> routes;
};

// Starts the missing parts, as the start does: the engine and its endpoint; tun2socks, its
// settle, its adapter and the adapter's addresses, split routes and DNS. The bypass routes are on
// the uplink and stay as they are.
std::expected<void, std::string> start_missing(TryResult& result, const Missing& missing, const AppHandle& app,
                                               const LaunchConfig& config) {
  const AppState& state = result.state;
  const std::string room_id(trim_unicode_white_space(config.roomId));
  const std::string key_hex(trim_unicode_white_space(config.keyHex));
  std::filesystem::path engine_exe;
  if (missing.engine) {
    auto exe = prepare_engine_runtime(app);
    if (!exe) return std::unexpected(exe.error());
    engine_exe = *exe;
    push_log(state, "system", engine_launch_line(*exe, room_id, config.socksPort));
    auto engine = spawn_child(*exe, engine_arguments(room_id, key_hex, config.socksPort), std::nullopt,
                              platform::ChildRights::restricted);
    if (!engine) return std::unexpected("cannot start tavrel: " + engine.error());
    result.engine = std::move(*engine);
    push_log(state, "system", "Started tavrel (pid=" + std::to_string(child_pid(*result.engine)) + ")");
    start_readers(state, "tavrel", *result.engine);
    if (auto ready = wait_for_engine_endpoint(state, *result.engine, config.socksPort); !ready)
      return std::unexpected(ready.error());
  }
  if (!missing.tun2socks) return {};

  auto files = prepare_tun2socks_runtime(app);
  if (!files) return std::unexpected(files.error());
  auto tun2socks = spawn_child(files->executable,
                               tun2socks_arguments(WINTUN_ADAPTER_NAME, config.socksPort, config.mtu,
                                                   trim_unicode_white_space(config.tunLogLevel)),
                               files->folder);
  if (!tun2socks) return std::unexpected("cannot start tun2socks: " + tun2socks.error());
  result.tun2socks = std::move(*tun2socks);
  push_log(state, "system", "Started tun2socks (pid=" + std::to_string(child_pid(*result.tun2socks)) + ")");
  start_readers(state, "tun2socks", *result.tun2socks);
  std::this_thread::sleep_for(kTun2socksSettle);
  if (auto ended = child_exit_code(*result.tun2socks); ended && *ended)
    return std::unexpected("tun2socks exited immediately: " + exit_status_text(**ended));

  auto adapter = find_wintun_adapter();
  if (!adapter) return std::unexpected(adapter.error());
  if (auto configured = configure_tunnel_interface(adapter->name, config.mtu, config.dnsServers); !configured)
    return std::unexpected(configured.error());
  if (missing.routes && (adapter->if_index != missing.routes->adapter_if_index || adapter->name != missing.routes->adapter_name)) {
    // The new adapter got another index: the guard that lets its traffic through must follow it.
    WintunRoutes moved = *missing.routes;
    moved.adapter_name = adapter->name;
    moved.adapter_if_index = adapter->if_index;
    // The running engine's own program: its runtime copy is not refreshed while it runs.
    auto exe = engine_exe.empty() ? platform::process_image_path(missing.engine_pid)
                                  : std::expected<std::filesystem::path, std::string>(engine_exe);
    if (!exe) return std::unexpected(exe.error());
    auto guard =
        switch_leak_guard_on(state, config.leakGuard, {adapter->if_index, *exe, files->executable, config.socksPort});
    if (!guard) return std::unexpected("failed to set up the leak guard: " + guard.error());
    result.new_guard = std::move(*guard);
    result.routes = std::move(moved);
  }
  return {};
}

// Takes the ended children out of their slots; answers their journal texts ("{label} exited:
// {status}") and whether the stack still needs a reconnect.
std::vector<std::string> take_ended(StateRecord& record) {
  std::vector<std::string> ended;
  const auto take = [&](std::optional<ChildProcess>& slot, std::string_view label) {
    if (!slot) return;
    auto code = child_exit_code(*slot);
    if (!code || !*code) return;
    (void)slot->process.end_tree();
    slot.reset();
    ended.push_back(std::string(label) + " exited: " + exit_status_text(**code));
  };
  take(record.engine_child, "tavrel");
  take(record.tun2socks_child, "tun2socks");
  return ended;
}

}  // namespace

ChildEndReaction child_end_reaction(const AppHandle& app, const LaunchConfig& config, WorkerPool& pool) {
  if (!config.reconnect) return {};
  return [app, config, &pool](const AppState& state) { reconnect_stack(state, app, config, pool); };
}

void reconnect_stack(const AppState& state, const AppHandle& app, const LaunchConfig& config, WorkerPool& pool) {
  std::string last_error;
  std::size_t tries = 0;
  for (bool first = true;; first = false) {
    Clock::duration delay{};
    bool give_up = false;
    {
      auto guard = state.lock_when([](const StateRecord& r) { return !r.route_follow_up; });
      if (!guard) return;
      StateRecord& record = **guard;
      // A stop emptied the slots, or cancelled this reconnect: nothing is ours to start.
      if (first ? !record.reconnect_on : !record.reconnecting) return;
      const auto ended = take_ended(record);
      if (first && ended.empty()) return;  // nothing ended after all
      const auto now = Clock::now();
      while (!record.reconnect_tries.empty() && now - record.reconnect_tries.front() > RECONNECT_WINDOW)
        record.reconnect_tries.pop_front();
      tries = record.reconnect_tries.size();
      if (last_error.empty() && !ended.empty()) last_error = ended.back();
      if (tries >= std::size(RECONNECT_DELAYS)) {
        give_up = true;
        record.reconnecting = false;
        record.reconnect_on = false;  // the status check below brings the stack down
        record.reconnect_tries.clear();
        for (const auto& line : ended) append_log_line(record, "[system] " + line);
        append_log_line(record, "[system] Reconnect gave up after " + std::to_string(tries) + " tries: " + last_error);
      } else {
        const auto seconds = RECONNECT_DELAYS[tries];
        delay = seconds.count() * schedule_second();
        record.reconnect_tries.push_back(now);
        record.reconnecting = true;
        const std::string wait = "; reconnecting in " + std::to_string(seconds.count()) + " s";
        for (const auto& line : ended) append_log_line(record, "[system] " + line + wait);
        if (ended.empty()) append_log_line(record, "[system] Reconnect failed: " + last_error + wait);
      }
    }
    if (give_up) {
      // As a status check: routes back, leak guard off, tunnel lock freed.
      (void)check_stack(state);
      return;
    }

    // The pause; a stop clears `reconnecting` and wakes it.
    const auto deadline = Clock::now() + delay;
    Missing missing;
    {
      if (auto paused = state.lock_when_until([](const StateRecord& r) { return !r.reconnecting; }, deadline); !paused)
        return;
      // A follow-up of a network change finishes first: both change the tunnel's record.
      auto guard = state.lock_when([](const StateRecord& r) { return !r.route_follow_up; });
      if (!guard) return;
      StateRecord& record = **guard;
      if (!record.reconnecting) return;
      record.reconnect_try = true;
      (void)take_ended(record);  // a second child may have ended meanwhile
      missing.engine = !record.engine_child;
      missing.tun2socks = record.wintun_mode && !record.tun2socks_child;
      if (record.engine_child) missing.engine_pid = child_pid(*record.engine_child);
      if (record.tun2socks_child) missing.tun2socks_pid = child_pid(*record.tun2socks_child);
      missing.routes = record.wintun_routes;
    }

    TryResult result(state);
    auto started = start_missing(result, missing, app, config);
    if (started && missing.routes) {
      // On disk before the state shows it: should the program die from here on, the next start
      // ends the children that run now (a stop waits for this try, so it cannot come between).
      std::vector<ChildToRecord> children;
      const std::uint32_t tun2socks_pid = result.tun2socks ? child_pid(*result.tun2socks) : missing.tun2socks_pid;
      const std::uint32_t engine_pid = result.engine ? child_pid(*result.engine) : missing.engine_pid;
      if (tun2socks_pid) children.push_back({"tun2socks", tun2socks_pid, {}});
      if (engine_pid) children.push_back({"tavrel", engine_pid, {}});
      keep_route_record(state, make_route_record(result.routes ? *result.routes : *missing.routes, children));
    }
    std::optional<platform::LeakGuard> old_guard;
    bool recorded = false;
    {
      auto guard = state.lock();
      if (!guard) return;
      StateRecord& record = **guard;
      record.reconnect_try = false;
      if (started && record.reconnecting) {
        if (result.engine) record.engine_child = std::exchange(result.engine, std::nullopt);
        if (result.tun2socks) record.tun2socks_child = std::exchange(result.tun2socks, std::nullopt);
        if (result.routes) {
          record.wintun_routes = std::exchange(result.routes, std::nullopt);
          old_guard = std::exchange(record.leak_guard, std::exchange(result.new_guard, std::nullopt));
        }
        record.reconnecting = false;
        append_log_line(record, "[system] Reconnected");
        recorded = true;
      }
    }
    state.notify_changed();
    switch_leak_guard_off(state, std::move(old_guard));
    if (recorded) {
      if (auto watching = watch_stack(state, pool, child_end_reaction(app, config, pool)); !watching)
        push_log(state, "system", "The children are not watched; their end shows at the next status check: " + watching.error());
      return;
    }
    if (!started) last_error = started.error();
    // `result` stops what this try started; the next round pauses and tries again, or gives up.
  }
}

}  // namespace nimbra
