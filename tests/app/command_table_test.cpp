// The program's own command table: what each worker command answers when its work ends by an
// exception. The table's commands are used as they are, with only the work swapped for one that
// throws, so the text checked is the one the program would send.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "app/command_table.h"

namespace nimbra {
namespace {

TEST(ProductCommands, AWorkerThatThrowsAnswersItsCommandsJoinErrorText) {
  WorkerPool pool{2};
  const CommandEnv env{AppState{}, {}, &pool};
  const struct {
    const char* name;
    const char* answer;
  } cases[] = {
      {"start_stack", "start task join error: the worker ended by an exception: boom"},
      {"stop_stack", "stop task join error: the worker ended by an exception: boom"},
      {"network_snapshot", "network snapshot task join error: the worker ended by an exception: boom"},
  };
  for (const auto& c : cases) {
    CommandTable table = product_commands();
    const auto command = std::ranges::find(table, std::string(c.name), &Command::name);
    ASSERT_NE(command, table.end()) << c.name;
    ASSERT_TRUE(command->worker) << c.name;
    command->prepare = [](const CommandEnv&, const Json&) {
      return std::expected<WorkerBody, std::string>(WorkerBody([]() -> CommandResult { throw std::runtime_error("boom"); }));
    };
    const auto answer = invoke_and_wait(table, env, c.name, Json::object());
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.answer);
  }
}

// The real start body, ending by an exception where it asks for its folders: the join error
// text, and the start's claim is given back so the next start is not refused.
TEST(ProductCommands, AStartThatThrowsAnswersTheJoinErrorAndLeavesNoClaim) {
  WorkerPool pool{2};
  const FolderQuery broken = []() -> std::expected<std::filesystem::path, std::string> {
    throw std::runtime_error("folder query broke");
  };
  const CommandEnv env{AppState{}, AppHandle{broken, broken, broken}, &pool};
  const Json args = Json::parse(R"({"config":{"useWintunTunnel":false,"roomId":"room","keyHex":"00ff"}})");
  const auto answer = invoke_and_wait(product_commands(), env, "start_stack", args);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "start task join error: the worker ended by an exception: folder query broke");
  EXPECT_FALSE(env.state.lock().value()->start_in_progress);
}

}  // namespace
}  // namespace nimbra
