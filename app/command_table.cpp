// Binds the command names to the code that does their work. Arguments are decoded here,
// on the delivering thread; a bad argument rejects the call before any work starts.
#include "app/command_table.h"
#include "core/log_journal.h"
#include "core/stack_status.h"
#include "stack/check_stack.h"
#include "stack/stack_traffic.h"
#include "stack/stack_watch.h"
#include "stack/reconnect.h"
#include "stack/start_stack.h"
#include "stack/stop_stack.h"
#include "probes/network_snapshot.h"
#include "probes/profile_store.h"

namespace nimbra {
namespace {

// Arguments are ignored here, not rejected; the same goes for the other handlers with an unnamed
// Json parameter.
CommandResult load_profile_command(const CommandEnv& env, const Json&) {
  auto config = load_profile(env.app);
  if (!config) return std::unexpected(config.error());
  return to_json(*config);
}

// Decoding comes first, so a bad config returns its error before save_profile is reached. The
// answer is the path that save_profile returns, not the config.
CommandResult save_profile_command(const CommandEnv& env, const Json& args) {
  auto config = decode_config_argument("save_profile", args);
  if (!config) return std::unexpected(config.error());
  auto path = save_profile(env.app, *config);
  if (!path) return std::unexpected(path.error());
  return Json(*path);
}

CommandResult stack_status_command(const CommandEnv& env, const Json&) {
  auto status = check_stack(env.state);
  if (!status) return std::unexpected(status.error());
  return to_json(*status);
}

CommandResult stack_logs_command(const CommandEnv& env, const Json&) {
  auto lines = stack_logs(env.state);
  if (!lines) return std::unexpected(lines.error());
  return Json(*lines);
}

CommandResult stack_traffic_command(const CommandEnv& env, const Json&) {
  auto traffic = stack_traffic(env.state);
  if (!traffic) return std::unexpected(traffic.error());
  // Success has two forms: JSON null when there is no traffic value to report, and the figures
  // otherwise. The outer value has to be checked before the inner one is looked at.
  if (!*traffic) return Json(nullptr);
  return to_json(**traffic);
}

std::expected<WorkerBody, std::string> prepare_network_snapshot(const CommandEnv&, const Json&) {
  return WorkerBody([]() -> CommandResult { return to_json(network_snapshot()); });
}

std::expected<WorkerBody, std::string> prepare_start_stack(const CommandEnv& env, const Json& args) {
  auto config = decode_config_argument("start_stack", args);
  if (!config) return std::unexpected(config.error());
  // The body can run after this call has returned, so it captures by value and keeps no reference
  // to env or args. The state copy is a share of the same state, but pool stays a plain pointer:
  // the pool must outlive the body, which run_exit_request sees to by draining it before
  // run_application resets it.
  return WorkerBody([state = env.state, app = env.app, pool = env.pool, config = std::move(*config)]() -> CommandResult {
    auto status = start_stack(state, app, config);
    if (!status) return std::unexpected(status.error());
    // The start's last step: from now on a child's end is noticed without any command.
    if (pool)
      if (auto watching = watch_stack(state, *pool, child_end_reaction(app, config, *pool)); !watching)
        push_log(state, "system", "The children are not watched; their end shows at the next status check: " + watching.error());
    // A failed watch has only been journaled: the children are started, so the caller still gets
    // the start's status and not an error.
    return to_json(*status);
  });
}

std::expected<WorkerBody, std::string> prepare_stop_stack(const CommandEnv& env, const Json&) {
  return WorkerBody([state = env.state]() -> CommandResult {
    auto status = stop_stack_now(state);
    if (!status) return std::unexpected(status.error());
    return to_json(*status);
  });
}

}  // namespace

// The first string is the name a caller sends, so a rename must reach the callers too. Worker
// commands are bound to functions that return a body to run later, immediate ones to functions
// that return the result itself.
CommandTable product_commands() {
  CommandTable table;
  table.push_back(immediate_command("load_profile", load_profile_command));
  table.push_back(immediate_command("save_profile", save_profile_command));
  table.push_back(immediate_command("stack_status", stack_status_command));
  table.push_back(immediate_command("stack_logs", stack_logs_command));
  table.push_back(immediate_command("stack_traffic", stack_traffic_command));
  table.push_back(worker_command("network_snapshot", "network snapshot task join error: ", prepare_network_snapshot));
  table.push_back(worker_command("start_stack", "start task join error: ", prepare_start_stack));
  table.push_back(worker_command("stop_stack", "stop task join error: ", prepare_stop_stack));
  return table;
}

}  // namespace nimbra
