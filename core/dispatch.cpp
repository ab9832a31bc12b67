/*
 * Finds a command by name, runs it on the calling thread or queues its body on the pool, and sends
 * the outcome to the reply callback. Rejections and exceptions from bodies become error texts on
 * the same path, so callers read one kind of result. The blocking variant is the same dispatch
 * with a reply that fills a promise.
 */
#include <exception>
#include <memory>

#include "core/commands.h"
#include "core/text.h"

namespace nimbra {

std::expected<LaunchConfig, std::string> decode_config_argument(std::string_view command, const Json& args) {
  const std::string prefix = "invalid argument `config` of command `" + std::string(command) + "`: ";
  const auto it = args.find("config");
  if (it == args.end()) return std::unexpected(prefix + "missing required key `config`");
  auto config = launch_config_from_json(*it);
  if (!config) return std::unexpected(prefix + config.error());
  return config;
}

Command immediate_command(std::string name, ImmediateBody body) {
  Command command;
  command.name = std::move(name);
  command.immediate = std::move(body);
  return command;
}

Command worker_command(std::string name, std::string join_error_prefix, WorkerPrepare prepare) {
  Command command;
  command.name = std::move(name);
  command.worker = true;
  command.prepare = std::move(prepare);
  command.join_error_prefix = std::move(join_error_prefix);
  return command;
}

namespace {

std::string describe_current_exception() {
  try {
    // A bare throw needs an exception being handled; called outside a catch block this would end
    // in std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

void run_command(const Command& command, const CommandEnv& env, const Json& args, const Reply& reply) {
  if (!command.worker) {
    reply(command.immediate(env, args));
    return;
  }
  auto body = command.prepare(env, args);
  if (!body) {
    reply(std::unexpected(body.error()));
    return;
  }
  // The task owns its body, reply and prefix, because dispatch can return before a worker picks it
  // up.
  env.pool->submit([body = std::move(*body), reply, prefix = command.join_error_prefix]() {
    CommandResult result;
    try {
      result = body();
    } catch (...) {
      // The catch in dispatch cannot see a worker's exception, so it is turned into text here:
      // "start task join error: " and a what() of "x" give "start task join error: the worker
      // ended by an exception: x".
      result = std::unexpected(prefix + "the worker ended by an exception: " + describe_current_exception());
    }
    reply(std::move(result));
  });
}

}  // namespace

void dispatch(const CommandTable& table, const CommandEnv& env, std::string_view name, const Json& args,
              Reply reply) {
  for (const auto& command : table) {
    // If two entries share a name, the first one wins, since the loop returns after handling it.
    if (command.name != name) continue;
    if (!args.is_object()) {
      reply(std::unexpected("invalid arguments of command `" + quote_input(name) + "`: expected a JSON object"));
      return;
    }
    try {
      run_command(command, env, args, reply);
    } catch (...) {
      // An immediate body that throws must not take the caller's thread down with it.
      reply(std::unexpected("command `" + quote_input(name) + "` ended by an exception: " + describe_current_exception()));
    }
    return;
  }
  reply(std::unexpected("unknown command: " + quote_input(name)));
}

}  // namespace nimbra

#include <future>

namespace nimbra {

CommandResult invoke_and_wait(const CommandTable& table, const CommandEnv& env, std::string_view name,
                              const Json& args) {
  // std::function needs a copyable callable and std::promise can only be moved, so the reply holds
  // it through a shared_ptr. That also keeps the promise alive if the caller wakes and returns
  // while the worker is still inside set_value.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  dispatch(table, env, name, args, [promise](CommandResult result) { promise->set_value(std::move(result)); });
  return future.get();
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace nimbra
