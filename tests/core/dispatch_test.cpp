/*
 * Sends commands by name through invoke_and_wait and checks the answer, which is either a JSON
 * value or an error text. Google Test builds a new fixture for each test, so each starts with its
 * own worker pool, a fresh AppState and the product's command table. The first tests exercise that
 * real table; the later ones build small tables of their own, so that they can see whether, and on
 * which thread, a body ran. Errors are checked in layers: unknown name, unusable arguments, then
 * an exception thrown by the body itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "app/command_table.h"
#include "core/commands.h"
#include "core/log_journal.h"

namespace nimbra {
namespace {

class Dispatch : public testing::Test {
 protected:
  // Members are built in declaration order and destroyed in reverse. The pool therefore has to
  // stay above `env`, which keeps working with its address.
  WorkerPool pool{2};
  CommandEnv env{AppState{}, AppHandle{}, &pool};
  CommandTable table = product_commands();

  CommandResult call(std::string_view name, const Json& args = Json::object()) {
    return invoke_and_wait(table, env, name, args);
  }
};

TEST_F(Dispatch, RegistersTheCommandsWithTheirKinds) {
  // Vectors compare element by element, so this pins the order of registration as well as the
  // names. The bool is true for a command that runs on a worker.
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& c : table) got.emplace_back(c.name, c.worker);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"load_profile", false},     {"save_profile", false}, {"stack_status", false}, {"stack_logs", false},
      {"stack_traffic", false},    {"network_snapshot", true}, {"start_stack", true},   {"stop_stack", true}};
  EXPECT_EQ(got, expected);
}

TEST_F(Dispatch, FreshStateAnswers) {
  // The dumped text is compared, not the parsed value, so key order and the explicit nulls are
  // part of what is checked.
  EXPECT_EQ(dump_json(call("stack_status").value()), R"({"running":false,"tavrelPid":null,"tun2socksPid":null,"reconnecting":false})");
  EXPECT_EQ(dump_json(call("stack_logs").value()), "[]");
  EXPECT_EQ(dump_json(call("stack_traffic").value()), "null");
}

TEST_F(Dispatch, UnknownNamesAndNonObjectArgumentsAreRejectedByTheBridge) {
  // Lookup is exact: a different case, a trailing space and an empty name are each unknown. These
  // names are short enough to come back whole in the error.
  for (const char* name : {"Stack_Status", "stack_status ", "", "reboot"}) {
    auto answer = call(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "unknown command: " + std::string(name));
  }
  auto answer = call("stack_status", Json::array());
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("stack_status"), std::string::npos);
}

// The bridge rejects a bad `config` before the command's own code runs, naming the argument,
// the command and what the reader found wrong.
TEST_F(Dispatch, BadConfigIsRejectedBeforeTheCommandRuns) {
  struct Case {
    const char* args;
    const char* reader_says;
  };
  // The first five rows fail inside the config, so the error has to name the key. In the last
  // three the config itself is null or absent, and a misspelt `cfg` counts as absent.
  const std::vector<Case> cases = {{R"({"config":{"socksPort":70000}})", "socksPort"},
                                   {R"({"config":{"socksPort":-1}})", "socksPort"},
                                   {R"({"config":{"socksPort":8809.5}})", "socksPort"},
                                   {R"({"config":{"socksPort":null}})", "socksPort"},
                                   {R"({"config":{"socksPort":"8809"}})", "socksPort"},
                                   {R"({"config":null})", "null"},
                                   {R"({})", "missing"},
                                   {R"({"cfg":{}})", "missing"}};
  for (const char* command : {"start_stack", "save_profile"}) {
    for (const auto& c : cases) {
      auto answer = call(command, Json::parse(c.args));
      ASSERT_FALSE(answer) << command << " " << c.args;
      const std::string& text = answer.error();
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(text.rfind("invalid argument `config` of command `" + std::string(command) + "`: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.reader_says), std::string::npos) << text;
    }
  }
  // By now sixteen calls have been refused, two commands times eight rows, all through the same
  // `env` whose journal is read here.
  EXPECT_TRUE(call("stack_logs").value().empty()) << "a rejected call logs nothing";
}

TEST_F(Dispatch, RejectedArgumentsNeverReachTheBody) {
  std::atomic<int> ran{0};
  // A worker command has two stages: the outer function checks the arguments and returns either an
  // error or a body, and the body is what goes to the pool. Only the body increments `ran`, so the
  // counter tells the stages apart. It is atomic because the body runs on another thread.
  CommandTable own = {worker_command("start_stack", "start task join error: ",
                                     [&](const CommandEnv&, const Json& args) -> std::expected<WorkerBody, std::string> {
                                       auto config = decode_config_argument("start_stack", args);
                                       if (!config) return std::unexpected(config.error());
                                       return WorkerBody([&]() -> CommandResult { ++ran; return Json(true); });
                                     })};
  // An mtu of 1e9 is far above the limit of 65535, so decoding fails and no body is ever made.
  EXPECT_FALSE(invoke_and_wait(own, env, "start_stack", Json::parse(R"({"config":{"mtu":1e9}})")));
  EXPECT_EQ(ran.load(), 0);
  // This checks that the call succeeded, not that the returned JSON is true. An empty config is
  // valid because absent keys keep their defaults.
  EXPECT_TRUE(invoke_and_wait(own, env, "start_stack", Json::parse(R"({"config":{}})")));
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(Dispatch, WorkerBodiesRunOffTheCallingThreadAndAThrowBecomesTheJoinErrorText) {
  const auto caller = std::this_thread::get_id();
  CommandTable own;
  for (const auto& [name, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"start_stack", "start task join error: "},
           {"stop_stack", "stop task join error: "},
           {"network_snapshot", "network snapshot task join error: "}}) {
    own.push_back(worker_command(name, prefix, [caller](const CommandEnv&, const Json&) {
      return std::expected<WorkerBody, std::string>(WorkerBody([caller]() -> CommandResult {
        // An exception would hide a wrong thread, so that case returns an error instead. Its text
        // lacks "boom", which makes the last check of the loop fail.
        if (std::this_thread::get_id() == caller) return std::unexpected(std::string("ran on the calling thread"));
        throw std::runtime_error("boom");
      }));
    }));
    auto answer = invoke_and_wait(own, env, name, Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().rfind(prefix, 0), 0u) << answer.error();
    EXPECT_NE(answer.error().find("boom"), std::string::npos) << answer.error();
  }
}

TEST_F(Dispatch, AThrowingImmediateBodyAnswersAnErrorInsteadOfEndingTheCaller) {
  CommandTable own = {immediate_command("stack_logs", [](const CommandEnv&, const Json&) -> CommandResult {
    throw std::logic_error("broken body");
  })};
  auto answer = invoke_and_wait(own, env, "stack_logs", Json::object());
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("broken body"), std::string::npos);
}

}  // namespace
}  // namespace nimbra
