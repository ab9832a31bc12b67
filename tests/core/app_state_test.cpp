/*
 * Checks how the stack status is derived from the record's child slots and mode flag, and what
 * happens once a lock holder has died by exception. The status cases fill a local record with real
 * child processes and compare the whole result. The lock cases share one AppState between threads,
 * and poisoning has to come before the calls that expect the error.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "app/command_table.h"
#include "core/commands.h"
#include "core/log_journal.h"
#include "core/stack_status.h"
#include "stack/child_process.h"
#include "tests/support/children.h"

namespace nimbra {
namespace {

struct StatusCase {
  const char* name;
  // The first three are inputs, running is the expected answer: the engine must be present, and
  // tun2socks too when wintun_mode is set.
  bool engine, tun2socks, wintun_mode, running;
};

// A real, short-lived child: the slots hold what the start sequence would put there.
ChildProcess short_lived_child() {
  const std::vector<std::string> args{"exit", "0"};
  auto child = spawn_child(test::test_child_path(), args, std::nullopt);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

TEST(CurrentStatus, FollowsTheSlotsAndTheMode) {
  const std::vector<StatusCase> table = {
      {"stopped", false, false, false, false},
      {"socks-only running", true, false, false, true},
      {"wintun running", true, true, true, true},
      {"wintun, tun2socks gone", true, false, true, false},
      {"wintun, engine gone", false, true, true, false},
      {"tun2socks without engine", false, true, false, false},
  };
  for (const auto& c : table) {
    StateRecord record;
    std::optional<std::uint32_t> engine_pid, tun2socks_pid;
    // The pid is read from the slot just filled. Nothing waits for the child, so the expected
    // status must hold even if it has already exited.
    if (c.engine) engine_pid = child_pid(*(record.engine_child = short_lived_child()));
    if (c.tun2socks) tun2socks_pid = child_pid(*(record.tun2socks_child = short_lived_child()));
    record.wintun_mode = c.wintun_mode;
    EXPECT_EQ(current_status(record), (StackStatus{c.running, engine_pid, tun2socks_pid})) << c.name;
    if (engine_pid) {
      // Both sides of the comparison above come from the same child, so a pid of 0 would match
      // unnoticed there.
      EXPECT_NE(*engine_pid, 0u) << c.name;
    }
  }
}

// A thread that ends abnormally while it holds the lock poisons it for the rest of the run.
void poison(const AppState& state) {
  std::thread([state] {
    try {
      auto guard = state.lock();
      (*guard)->wintun_mode = true;
      // Unwinding destroys the guard while the exception is in flight, which marks the lock; the
      // catch then keeps the exception from leaving the thread and terminating the test program.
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
  for (const char* name : {"stack_status", "stack_logs", "stop_stack"}) {
    // Each command must pass the lock's error through unchanged.
    auto answer = invoke_and_wait(table, env, name, Json::object());
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "state lock poisoned") << name;
  }
}

}  // namespace
}  // namespace nimbra
