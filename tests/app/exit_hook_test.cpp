// The exit hook stops what the state holds and leaves a stopped state; with nothing held it
// writes nothing. The exit request also waits for work under way and stops what it recorded.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/exit_hook.h"
#include "core/log_journal.h"
#include "core/stack_status.h"
#include "stack/child_process.h"
#include "tests/support/children.h"

namespace nimbra {
namespace {

ChildProcess sleeping_child() {
  const std::vector<std::string> args{"sleep", "60000"};
  auto child = spawn_child(test::test_child_path(), args, std::nullopt);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

TEST(ExitHook, WithNothingRunningWritesNothing) {
  AppState state;
  run_exit_hook(state);
  EXPECT_EQ(stack_logs(state), (std::vector<std::string>{}));
}

TEST(ExitHook, StopsTheHeldEngineAndEmptiesTheState) {
  const std::vector<std::string> args{"sleep", "60000"};
  auto child = spawn_child(test::test_child_path(), args, std::nullopt);
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto pid = child_pid(*child);
  AppState state;
  {
    auto guard = state.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->engine_child = std::move(*child);
  }

  run_exit_hook(state);

  auto guard = state.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE((*guard)->engine_child.has_value());
  EXPECT_FALSE(current_status(**guard).running);
  ASSERT_FALSE((*guard)->logs.empty());
  EXPECT_EQ((*guard)->logs.back(), "[system] Stopped tavrel (pid=" + std::to_string(pid) + ")");
}

// A start under way records its children only when it ends. Here that work records its child
// right after the exit hook emptied the state, so an exit request that did not wait for the
// pool would leave the child running.
TEST(ExitRequest, WaitsForWorkUnderWayThenStopsWhatItRecorded) {
  AppState state;
  {
    auto guard = state.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->engine_child = sleeping_child();
  }
  WorkerPool pool;
  pool.submit([state] {
    auto late = sleeping_child();
    // Woken when a stop ends; by then the exit request's first stop has taken the engine out.
    auto guard = state.lock_when([](const StateRecord& record) { return !record.engine_child; });
    if (guard) (*guard)->tun2socks_child = std::move(late);
  });

  run_exit_request(state, pool);
  pool.drain();  // a request that did not wait: its work has recorded the child by now

  auto guard = state.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE((*guard)->tun2socks_child.has_value());
  EXPECT_FALSE(current_status(**guard).running);
  ASSERT_FALSE((*guard)->logs.empty());
  EXPECT_TRUE((*guard)->logs.back().starts_with("[system] Stopped tun2socks (pid="));
}

}  // namespace
}  // namespace nimbra
