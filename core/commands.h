// The command surface between page and core: named commands, argument decoding, immediate
// commands on the calling thread and worker commands on the pool.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/json.h"
#include "core/records.h"
#include "core/worker_pool.h"

namespace nimbra {

using CommandResult = std::expected<Json, std::string>;
// Receives the one answer of a call: on the calling thread for immediate commands, on a worker
// thread for worker commands. A window shell posts it back to its own loop.
using Reply = std::function<void(CommandResult)>;

// What the bridge supplies besides the page's arguments.
struct CommandEnv {
  AppState state;
  AppHandle app;
  WorkerPool* pool = nullptr;
};

// Building blocks for command bodies; used by the program's command table and by tests.
using ImmediateBody = std::function<CommandResult(const CommandEnv&, const Json& args)>;
using WorkerBody = std::function<CommandResult()>;
// Decodes on the calling thread and returns the work to run on the pool, or a rejection.
using WorkerPrepare = std::function<std::expected<WorkerBody, std::string>(const CommandEnv&, const Json& args)>;

struct Command {
  std::string name;
  bool worker = false;
  ImmediateBody immediate;        // immediate commands
  WorkerPrepare prepare;          // worker commands
  std::string join_error_prefix;  // worker commands: leads the answer when the body ends by an exception
};

using CommandTable = std::vector<Command>;

// Looks the command up by exact name and runs it; unknown names and non-object arguments are
// rejected here and the command never runs.
void dispatch(const CommandTable& table, const CommandEnv& env, std::string_view name, const Json& args,
              Reply reply);

// Decodes the argument `config` of a command, or the bridge's rejection text.
std::expected<LaunchConfig, std::string> decode_config_argument(std::string_view command, const Json& args);

Command immediate_command(std::string name, ImmediateBody body);
// join_error_prefix is e.g. "start task join error: "; it leads the answer when the body throws.
Command worker_command(std::string name, std::string join_error_prefix, WorkerPrepare prepare);

}  // namespace nimbra

namespace nimbra {
// Dispatches and blocks until the answer arrives. For callers that own no event loop
// (the headless runner, tests); never call it from a worker thread of env.pool.
CommandResult invoke_and_wait(const CommandTable& table, const CommandEnv& env, std::string_view name,
                              const Json& args);

// Serialises for a caller: compact, invalid UTF-8 replaced rather than thrown on.
std::string dump_json(const Json& value);
}  // namespace nimbra
