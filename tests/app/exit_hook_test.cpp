// The exit hook stops what the state holds and leaves a stopped state; with nothing held it
// writes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/exit_hook.h"
#include "core/log_journal.h"
#include "core/stack_status.h"
#include "stack/child_process.h"
#include "tests/support/children.h"

namespace nimbra {
namespace {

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

}  // namespace
}  // namespace nimbra
