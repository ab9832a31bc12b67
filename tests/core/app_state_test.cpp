#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/commands.h"
#include "core/log_journal.h"
#include "core/stack_status.h"

namespace nimbra {
namespace {

struct StatusCase {
  const char* name;
  std::optional<std::uint32_t> engine, tun2socks;
  bool wintun_mode;
  StackStatus expected;
};

TEST(CurrentStatus, FollowsTheSlotsAndTheMode) {
  const std::vector<StatusCase> table = {
      {"stopped", {}, {}, false, {false, {}, {}}},
      {"socks-only running", 101, {}, false, {true, 101, {}}},
      {"wintun running", 101, 202, true, {true, 101, 202}},
      {"wintun, tun2socks gone", 101, {}, true, {false, 101, {}}},
      {"wintun, engine gone", {}, 202, true, {false, {}, 202}},
      {"tun2socks without engine", {}, 202, false, {false, {}, 202}},
  };
  for (const auto& c : table) {
    StateRecord record;
    if (c.engine) record.engine_child = ChildProcess{*c.engine};
    if (c.tun2socks) record.tun2socks_child = ChildProcess{*c.tun2socks};
    record.wintun_mode = c.wintun_mode;
    EXPECT_EQ(current_status(record), c.expected) << c.name;
  }
}

// A thread that ends abnormally while it holds the lock poisons it for the rest of the run.
void poison(const AppState& state) {
  std::thread([state] {
    try {
      auto guard = state.lock();
      (*guard)->wintun_mode = true;
      throw std::runtime_error("half-way through an update");
    } catch (const std::runtime_error&) {
    }
  }).join();
}

TEST(StateLock, ANormalHolderDoesNotPoison) {
  AppState state;
  { auto guard = state.lock(); ASSERT_TRUE(guard); }
  EXPECT_FALSE(state.poisoned());
  EXPECT_TRUE(state.lock());
}

TEST(StateLock, PoisoningIsSeenByEveryCommandAndSilencesTheJournal) {
  AppState state;
  push_log(state, "system", "before");
  poison(state);
  ASSERT_TRUE(state.poisoned());

  auto guard = state.lock();
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(), "state lock poisoned");

  push_log(state, "system", "after");  // dropped without a report, and no crash
  EXPECT_EQ(stack_logs(state).error(), "state lock poisoned");

  WorkerPool pool(1);
  const CommandEnv env{state, AppHandle{}, &pool};
  const auto table = product_commands();
  for (const char* name : {"stack_status", "stack_logs"}) {
    auto answer = invoke_and_wait(table, env, name, Json::object());
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "state lock poisoned") << name;
  }
}

}  // namespace
}  // namespace nimbra
