// The page's call path without a window: JSON text in, JSON text or the one error text out.
#include <gtest/gtest.h>

#include <future>

#include "app/page_bridge.h"
#include "app/command_table.h"

namespace nimbra {
namespace {

// The handler's environment points at `pool`, so `pool` is declared first: it exists before the
// handler is built and is destroyed after it.
struct Bridge {
  WorkerPool pool{2};
  platform::CallHandler handler;

  explicit Bridge(CommandTable table) : handler(make_page_call_handler(std::move(table), CommandEnv{AppState{}, {}, &pool})) {}

  // Turns the callback into a plain return value: `get` blocks until the handler answers, on
  // whichever thread that happens. A handler that never answers hangs the test, and a second
  // answer would make `set_value` throw.
  platform::CallAnswer call(std::string_view name, std::string_view args) {
    std::promise<platform::CallAnswer> answer;
    auto future = answer.get_future();
    handler(name, args, [&answer](platform::CallAnswer a) { answer.set_value(std::move(a)); });
    return future.get();
  }
};

CommandTable test_table() {
  CommandTable table;
  table.push_back(immediate_command("echo", [](const CommandEnv&, const Json& args) -> CommandResult { return args; }));
  // The prefix is expected only when the work throws: "fails" returns its error and is answered
  // with the bare "it failed", while "throws" gets its prefix before "boom".
  table.push_back(worker_command("fails", "fail task join error: ", [](const CommandEnv&, const Json&) {
    return std::expected<WorkerBody, std::string>(WorkerBody([]() -> CommandResult { return std::unexpected("it failed"); }));
  }));
  table.push_back(worker_command("throws", "throw task join error: ", [](const CommandEnv&, const Json&) {
    return std::expected<WorkerBody, std::string>(WorkerBody([]() -> CommandResult { throw std::runtime_error("boom"); }));
  }));
  return table;
}

TEST(PageBridge, CarriesResultsAsJsonTextWithKeysInOrder) {
  Bridge bridge(test_table());
  // "b" before "a" would come back swapped if keys were sorted. The raw literal sends the escape
  // as six characters, and it returns as the character itself.
  EXPECT_EQ(bridge.call("echo", R"({"b":1,"a":"\u00e9"})"), platform::CallAnswer(R"({"b":1,"a":"é"})"));
}

TEST(PageBridge, CarriesEveryFailureAsOneText) {
  Bridge bridge(test_table());
  const struct {
    const char* name;
    const char* args;
    const char* text;
  } cases[] = {
      {"nope", "{}", "unknown command: nope"},
      {"echo", "{not json", "invalid arguments of command `echo`: not valid JSON"},
      {"echo", "[1]", "invalid arguments of command `echo`: expected a JSON object"},
      {"fails", "{}", "it failed"},
      {"throws", "{}", "throw task join error: the worker ended by an exception: boom"},
  };
  for (const auto& c : cases) {
    const auto answer = bridge.call(c.name, c.args);
    ASSERT_FALSE(answer.has_value()) << c.name << " " << c.args;
    EXPECT_EQ(answer.error(), c.text);
  }
}

TEST(PageBridge, ProductCommandsAnswerThroughIt) {
  Bridge bridge(product_commands());
  EXPECT_EQ(bridge.call("stack_status", "{}"), platform::CallAnswer(R"({"running":false,"tavrelPid":null,"tun2socksPid":null,"reconnecting":false})"));
  // 70000 is above 65535, the largest 16-bit port. Only the field's name is checked, so the rest
  // of the message may change.
  const auto bad = bridge.call("save_profile", R"({"config":{"socksPort":70000}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("socksPort"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace nimbra
