#include <gtest/gtest.h>

#include "core/log_journal.h"
#include "platform/process_lifetime.h"
#include "stack/stop_child.h"
#include <thread>
#include "tests/fakes/simnet/simnet.h"
#include "tests/stack/stack_children.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace nimbra {
namespace {

using namespace std::chrono_literals;

// Short waits, and a recording tree-kill stand-in in place of the system's taskkill.
struct StopFixture : ::testing::Test {
  // Declared first because the log path, and through it the environment variable, is built from
  // it; members are destroyed in reverse, so the directory goes last.
  test::TempDir dir;
  std::filesystem::path taskkill_log = dir.path() / "taskkill.log";
  test::ScopedEnv log_env{"NIMBRA_TEST_TASKKILL_LOG", taskkill_log.string()};
  StopSettings settings{300ms, 30ms, test::test_child_path()};

  std::string taskkill_calls() { return test::read_file(taskkill_log); }
};

// Tells whether a pid has ended. A killed process may linger briefly, so the grandchild test polls
// this rather than asking once.
bool gone(long pid) {
#ifdef _WIN32
  return !simnet::process_alive(static_cast<std::uint32_t>(pid));
#else
  // Ended: no such process, or a zombie waiting for its (non-test) parent.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces or parentheses, so the last ')' is the one to
  // find. In "42 (a) b) Z" it is at index 8, and the state letter is at 10.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
#endif
}

TEST_F(StopFixture, NothingToStop) {
  auto answer = stop_child(std::nullopt, "tavrel", settings);
  // Two layers: the outer one says the stop did not fail, the inner one is empty because there was
  // no pid to report.
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->has_value());
}

TEST_F(StopFixture, AChildThatHasEndedIsNeitherKilledNorTreeKilled) {
  ChildProcess child = test::ended_child(7);
  const auto pid = child_pid(child);
  auto answer = stop_child(std::move(child), "tavrel", settings);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->value(), pid);
  EXPECT_EQ(taskkill_calls(), "");
}

TEST_F(StopFixture, AChildThatEndsOnTheKillNeedsNoTreeKill) {
  ChildProcess child = test::start_child({"sleep", "60000"});
  const auto pid = child_pid(child);
  // Uses the full STOP_WAIT, not the fixture's 300ms: on a slow machine a short wait could run out
  // before the kill takes effect, and a tree kill would then be logged.
  auto answer = stop_child(std::move(child), "tun2socks", StopSettings{STOP_WAIT, STOP_POLL_INTERVAL, test::test_child_path()});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->value(), pid);
  EXPECT_EQ(taskkill_calls(), "");
}

// A child that ends on the kill, or had ended before the stop, needs no tree kill; what it started
// ends with it all the same, so no stop leaves the engine's own helpers running.
TEST_F(StopFixture, WhatAnEndedChildStartedEndsWithTheStop) {
  for (const bool ended_before_the_stop : {false, true}) {
    SCOPED_TRACE(ended_before_the_stop ? "ended before the stop" : "ends on the kill");
    ChildProcess child = test::start_child({"parent", "60000"});
    const auto pid = child_pid(child);
    const std::string first = test::line_starting(child, "grandchild ");
    // For "grandchild 4321" the space is at index 10, so the number is parsed from index 11.
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(first.substr(first.find(' ') + 1)));
    ASSERT_GT(grandchild, 0u);
    if (ended_before_the_stop) {
      ASSERT_TRUE(child.process.terminate());
      ASSERT_TRUE(child.process.wait());
    }
    // Without this check, a grandchild that had already ended with its parent would let the test
    // pass without the stop doing anything.
    ASSERT_TRUE(platform::process_image_path(grandchild)) << "the grandchild should run until the stop";

    auto answer = stop_child(std::move(child), "tavrel", StopSettings{STOP_WAIT, 30ms, test::test_child_path()});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->value(), pid);
    EXPECT_EQ(taskkill_calls(), "");
    bool grandchild_gone = false;
    // Allows up to 250 * 20ms = 5s, since the grandchild may disappear slightly after stop_child
    // returns.
    for (int i = 0; i < 250 && !grandchild_gone; ++i) {
      grandchild_gone = !platform::process_image_path(grandchild);
      if (!grandchild_gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(grandchild_gone) << "grandchild " << grandchild << " outlived the stop of its parent";
  }
}

TEST_F(StopFixture, AChildThatIgnoresTheKillIsTreeKilledWithItsGrandchild) {
  test::StubbornChild stubborn("grandchild", "60000");
  ChildProcess& child = stubborn.child();
  const auto pid = child_pid(child);
  // Its line naming the grandchild comes once both are running, before the stop begins.
  const std::string first = test::line_starting(child, "grandchild ");
  const long grandchild = std::stol(first.substr(first.find(' ') + 1));
  ASSERT_GT(grandchild, 0);

  auto answer = stop_child(std::move(child), "tavrel", settings);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->value(), pid);
  // Comparing the whole log also proves there was exactly one call, aimed at the child's pid; /T
  // extends it to descendants.
  EXPECT_EQ(taskkill_calls(), "/PID " + std::to_string(pid) + " /T /F\n");
  for (int i = 0; i < 100 && !gone(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone(grandchild));
}

TEST_F(StopFixture, AChildThatSurvivesEverythingIsReportedWithinTheTimeout) {
  test::StubbornChild stubborn("stubborn", "60000");
  ChildProcess& child = stubborn.child();
  ASSERT_EQ(test::first_line(child), "ready");
  const auto pid = child_pid(child);
  // A copy with a taskkill path that does not exist, so the tree kill cannot help and the wait
  // must run out.
  StopSettings no_tree_kill = settings;
  no_tree_kill.taskkill = dir.path() / "missing-taskkill";  // cannot be started: carried on
  auto answer = stop_child(std::move(child), "tun2socks", no_tree_kill);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "failed to stop tun2socks (pid=" + std::to_string(pid) + ") within timeout");
  EXPECT_FALSE(gone(pid));  // closing the record did not end it
  // The failed stop left the process running, so the test has to end it itself.
  stubborn.end();
}

// The cases sit on both sides of the boundary: 0x7fffffff is the largest value with the top bit
// clear and prints in decimal, while 0x80000000 is the first to print in lowercase hexadecimal.
TEST(ExitStatusText, DecimalOrHexadecimalByTheTopBit) {
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(0x7fffffffu), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text(0x80000000u), "exit code: 0x80000000");
  EXPECT_EQ(exit_status_text(0xC0000005u), "exit code: 0xc0000005");
}

}  // namespace
}  // namespace nimbra
