// Waiting for the end of any of a few running processes: an end wakes the wait, one that came
// before the wait answers at once, and a cancel wakes it while every process still runs. Real
// test children, on both systems.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/process_end_waiter.h"
#include "tests/support/children.h"

namespace nimbra::platform {
namespace {

SpawnedProcess start(std::vector<std::string> args) {
  auto spawned = spawn_process(LaunchRequest{test::test_child_path(), std::move(args), std::nullopt, ChildStdin::empty});
  if (!spawned) ADD_FAILURE() << spawned.error();
  return spawned ? std::move(*spawned) : SpawnedProcess{};
}

TEST(ProcessEndWaiter, WakesWhenAnyOfThemEnds) {
  auto runs_on = start({"sleep", "60000"});
  auto ends = start({"sleep", "60000"});
  ASSERT_TRUE(runs_on.process.valid() && ends.process.valid());
  const std::vector<std::uint32_t> pids{runs_on.process.pid(), ends.process.pid()};
  auto waiter = wait_for_process_ends(pids);
  ASSERT_TRUE(waiter) << waiter.error();

  std::expected<bool, std::string> woken = std::unexpected(std::string("never woken"));
  std::thread waiting([&] { woken = (*waiter)->wait(); });
  ASSERT_TRUE(ends.process.terminate());
  waiting.join();
  ASSERT_TRUE(woken) << woken.error();
  EXPECT_TRUE(*woken) << "woken as cancelled, not by the end";
  EXPECT_FALSE(runs_on.process.try_exit_code().value()) << "the other process was not meant to end";
  ASSERT_TRUE(runs_on.process.terminate());
}

TEST(ProcessEndWaiter, AnEndBeforeTheWaitAnswersAtOnce) {
  // Tied to the program, as the stack's children are: then the exit query leaves the ended child
  // unreaped until it is closed, so its ID still names it (elsewhere a reaped ID names no one).
  auto spawned = spawn_process(LaunchRequest{test::test_child_path(), {"exit", "3"}, std::nullopt, ChildStdin::empty, true});
  ASSERT_TRUE(spawned) << spawned.error();
  SpawnedProcess& ended = *spawned;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended.process.try_exit_code().value_or(std::nullopt) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(ended.process.try_exit_code().value_or(std::nullopt), 3u);
  const std::vector<std::uint32_t> pids{ended.process.pid()};
  auto waiter = wait_for_process_ends(pids);
  ASSERT_TRUE(waiter) << waiter.error();
  auto woken = (*waiter)->wait();
  ASSERT_TRUE(woken) << woken.error();
  EXPECT_TRUE(*woken);
}

TEST(ProcessEndWaiter, ACancelWakesItWhileTheyRun) {
  auto runs_on = start({"sleep", "60000"});
  ASSERT_TRUE(runs_on.process.valid());
  const std::vector<std::uint32_t> pids{runs_on.process.pid()};
  auto waiter = wait_for_process_ends(pids);
  ASSERT_TRUE(waiter) << waiter.error();

  std::expected<bool, std::string> woken = std::unexpected(std::string("never woken"));
  std::thread waiting([&] { woken = (*waiter)->wait(); });
  (*waiter)->cancel();
  waiting.join();
  ASSERT_TRUE(woken) << woken.error();
  EXPECT_FALSE(*woken) << "woken as if the process had ended";
  EXPECT_FALSE(runs_on.process.try_exit_code().value());
  // Cancelled stays cancelled: a later wait answers at once.
  auto again = (*waiter)->wait();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  ASSERT_TRUE(runs_on.process.terminate());
}

}  // namespace
}  // namespace nimbra::platform
