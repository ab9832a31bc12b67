/*
 * These tests drive check_stack, stack_traffic and stop_stack_now against an AppState whose record
 * is filled by hand with real test child processes and a made-up route record. A test fills the
 * slots under the lock, lets the lock go, makes its calls, then compares the answer, the
 * "[system]" journal lines and what is left in the record. Together they pin down who reports an
 * ended child, who gives the routes back, and that both happen once even when calls repeat or
 * overlap. Children left running are ended before a test finishes, mostly by a closing stop.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/log_journal.h"
#include "platform/process_lifetime.h"
#include "stack/check_stack.h"
#include "stack/stack_traffic.h"
#include "stack/stop_stack.h"
#include "tests/fakes/common/host_loopback.h"
#include "tests/fakes/simnet/simnet.h"
#include "tests/stack/stack_children.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

// The adapter name reappears in the expected "Restored system routes (adapter=tavrel)" lines, so
// the two must change together.
WintunRoutes some_routes() { return WintunRoutes{"tavrel", 41, "192.168.1.1", 7, {"1.2.3.4"}}; }

// How a child slot is arranged before the call: left unset, filled with a long sleeper, or filled
// with a child whose exit has already been waited for.
enum class Slot { empty, running, ended };

// One arrangement of the record together with the answer and journal expected from it.
struct CheckCase {
  const char* name;
  Slot engine, tun2socks;
  bool wintun_mode;
  // Expected answer, not part of the arrangement: false as soon as a child the mode needs is
  // missing or ended.
  bool running;
  std::vector<std::string> lines;  // besides the children's own output
};

// Takes the row "wintun, tun2socks ended" as follows: the child ended with code 3, so the answer
// is not running but still carries the engine's pid, the exit line comes before the restore line,
// and the route record is empty afterwards.
TEST(CheckStack, ReportsEndedChildrenAndGivesTheRoutesBackOnce) {
  const std::vector<CheckCase> table = {
      {"wintun whole", Slot::running, Slot::running, true, true, {}},
      {"socks-only whole", Slot::running, Slot::empty, false, true, {}},
      {"wintun, tun2socks ended", Slot::running, Slot::ended, true, false,
       {"[system] tun2socks exited: exit code: 3", "[system] Restored system routes (adapter=tavrel)"}},
      {"socks-only, engine ended", Slot::ended, Slot::empty, false, false, {"[system] tavrel exited: exit code: 5"}},
      {"both ended", Slot::ended, Slot::ended, true, false,
       {"[system] tavrel exited: exit code: 5", "[system] tun2socks exited: exit code: 3",
        "[system] Restored system routes (adapter=tavrel)"}},
      {"stopped", Slot::empty, Slot::empty, false, false, {}},
  };
  for (const auto& c : table) {
    AppState state;
    std::optional<std::uint32_t> engine_pid, tun2socks_pid;
    {
      // The guard lives only in this block, so the record is unlocked again before the status
      // calls.
      auto guard = state.lock();
      StateRecord& r = **guard;
      if (c.engine != Slot::empty)
        r.engine_child = c.engine == Slot::running ? test::start_child({"sleep", "60000"}) : test::ended_child(5);
      if (c.tun2socks != Slot::empty)
        r.tun2socks_child = c.tun2socks == Slot::running ? test::start_child({"sleep", "60000"}) : test::ended_child(3);
      // Only running children get an expected pid; for an ended one the optional stays empty,
      // because the first status call must already leave it out of its answer.
      if (c.engine == Slot::running) engine_pid = child_pid(*r.engine_child);
      if (c.tun2socks == Slot::running) tun2socks_pid = child_pid(*r.tun2socks_child);
      r.wintun_mode = c.wintun_mode;
      if (c.wintun_mode) r.wintun_routes = some_routes();
    }
    for (int call = 0; call < 3; ++call) {  // later calls find nothing new to report or restore
      auto status = check_stack(state);
      ASSERT_TRUE(status) << c.name << ": " << status.error();
      EXPECT_EQ(*status, (StackStatus{c.running, engine_pid, tun2socks_pid})) << c.name;
    }
    // Compared after all three calls and as a whole list, so a line written twice or in another
    // order fails the row.
    EXPECT_EQ(test::lines_with(state, "[system]"), c.lines) << c.name;
    {
      auto guard = state.lock();
      // The route record survives only in a whole Wintun stack; in the other Wintun rows the
      // status call has emptied it.
      EXPECT_EQ((*guard)->wintun_routes.has_value(), c.running && c.wintun_mode) << c.name;
      EXPECT_EQ((*guard)->wintun_mode, c.wintun_mode) << c.name << ": the flag is left as it is";
    }
    // A running child is never stopped by a status call.
    EXPECT_TRUE(stop_stack_now(state).has_value());
  }
}

// While the watch hands a child's end to a reconnect, or a reconnect is under way, a status check
// (the page's poll) leaves an ended child in its slot and gives nothing back: the reconnect could
// not start a stack whose routes and guard were gone.
TEST(CheckStack, LeavesAnEndedChildToTheReconnect) {
  // Either flag alone must be enough to keep the status check away from the ended child.
  for (const bool under_way : {false, true}) {
    SCOPED_TRACE(under_way ? "reconnecting" : "reconnect on");
    AppState state;
    {
      auto guard = state.lock();
      StateRecord& r = **guard;
      r.engine_child = test::start_child({"sleep", "60000"});
      r.tun2socks_child = test::ended_child(3);
      r.wintun_mode = true;
      r.wintun_routes = some_routes();
      (under_way ? r.reconnecting : r.reconnect_on) = true;
    }
    const auto status = check_stack(state);
    ASSERT_TRUE(status) << status.error();
    // The stack still counts as running although tun2socks has ended, since the reconnect is
    // expected to replace it.
    EXPECT_TRUE(status->running);
    // With only reconnect_on set, the answer must not claim that a reconnect is already going on.
    EXPECT_EQ(status->reconnecting, under_way);
    {
      auto guard = state.lock();
      EXPECT_TRUE((*guard)->tun2socks_child) << "the ended child was taken";
      EXPECT_TRUE((*guard)->wintun_routes) << "the routes were given back";
    }
    // Not even the exit line is written here; reporting the end is left to the reconnect as well.
    EXPECT_TRUE(test::lines_with(state, "[system]").empty());
    EXPECT_TRUE(stop_stack_now(state).has_value());
  }
}

// An engine that ends on its own takes what it started with it: once the status call has let go
// of its slot, nothing could name its leftovers any more.
TEST(CheckStack, AnEngineThatEndedOnItsOwnTakesItsChildrenWithIt) {
  AppState state;
  std::uint32_t grandchild = 0;
  {
    auto guard = state.lock();
    StateRecord& r = **guard;
    r.engine_child = test::start_child({"parent", "60000"});
    const std::string first = test::line_starting(*r.engine_child, "grandchild ");
    // For a line such as "grandchild 4711" the space is at index 10, so the number is read from
    // index 11.
    grandchild = static_cast<std::uint32_t>(std::stoul(first.substr(first.find(' ') + 1)));
    ASSERT_TRUE(r.engine_child->process.terminate());
    // Waiting makes the engine's end certain before the status call, which could otherwise still
    // see it running.
    ASSERT_TRUE(r.engine_child->process.wait());
  }
  ASSERT_GT(grandchild, 0u);
  ASSERT_TRUE(platform::process_image_path(grandchild)) << "the grandchild should run until the status call";
  auto status = check_stack(state);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->running);
  bool gone = false;
  // Allows up to 250 looks 20 ms apart, about 5 s, as the grandchild may take a moment to
  // disappear.
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = !platform::process_image_path(grandchild);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " outlived its engine's slot";
}

// The counters come from the adapter in the route record, and only while the Wintun stack is whole.
TEST(StackTraffic, ReadsTheRecordedAdapterOfAWholeWintunStack) {
  // A real interface of this machine, so that its counters can be read.
  const auto loopback = fakes::host_loopback_index();
  ASSERT_TRUE(loopback);
  // An index no adapter is expected to have; in decimal it is 2147483632, the number in the
  // expected error text below.
  constexpr std::uint32_t kGone = 0x7ffffff0;
  struct Case {
    const char* name;
    std::uint32_t adapter;
    Slot tun2socks;
    bool wintun_mode;
    const char* answer;  // "counters", "null" or the beginning of the error text
  };
  const std::vector<Case> table = {
      {"whole, adapter present", *loopback, Slot::running, true, "counters"},
      {"whole, adapter gone", kGone, Slot::running, true, "cannot read traffic counters: interface 2147483632: "},
      {"tun2socks ended", *loopback, Slot::ended, true, "null"},
      {"socks-only", *loopback, Slot::empty, false, "null"},
  };
  for (const auto& c : table) {
    AppState state;
    {
      auto guard = state.lock();
      StateRecord& r = **guard;
      r.engine_child = test::start_child({"sleep", "60000"});
      if (c.tun2socks != Slot::empty)
        r.tun2socks_child = c.tun2socks == Slot::running ? test::start_child({"sleep", "60000"}) : test::ended_child(3);
      r.wintun_mode = c.wintun_mode;
      if (c.wintun_mode) {
        r.wintun_routes = some_routes();
        // Replaces the index from some_routes(), which would not lead to the adapter this case is
        // about.
        r.wintun_routes->adapter_if_index = c.adapter;
      }
    }
    (void)check_stack(state);  // notices the ended tun2socks, as the page's status poll does
    // Three outcomes are told apart: an error, a success holding no counters, and a success
    // holding counters.
    const auto traffic = stack_traffic(state);
    // Copied into a string so that the comparisons below look at the text and not at pointers.
    const std::string expected = c.answer;
    if (expected == "counters") {
      ASSERT_TRUE(traffic) << c.name << ": " << traffic.error();
      EXPECT_TRUE(traffic->has_value()) << c.name;
    } else if (expected == "null") {
      ASSERT_TRUE(traffic) << c.name << ": " << traffic.error();
      EXPECT_FALSE(traffic->has_value()) << c.name;
    } else {
      ASSERT_FALSE(traffic) << c.name;
      EXPECT_TRUE(traffic.error().starts_with(expected)) << c.name << ": " << traffic.error();
    }
    {
      auto guard = state.lock();
      (*guard)->wintun_routes.reset();  // nothing of the machine's to give back
    }
    EXPECT_TRUE(stop_stack_now(state).has_value());
  }
}

// Four status calls race one stop over the same ended tun2socks and the same route record;
// whichever gets there first must be the only one to act on them.
TEST(CheckStack, OverlappingStatusCallsAndAStopRestoreTheRoutesOnce) {
  // Repeated because the threads may interleave differently each round.
  for (int round = 0; round < 5; ++round) {
    AppState state;
    {
      auto guard = state.lock();
      (*guard)->engine_child = test::start_child({"sleep", "60000"});
      (*guard)->tun2socks_child = test::ended_child(0);
      (*guard)->wintun_mode = true;
      (*guard)->wintun_routes = some_routes();
    }
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { (void)check_stack(state); });
    callers.emplace_back([&] { (void)stop_stack_now(state); });
    // The threads use state by reference, so all must be joined before it is read below and
    // destroyed at the end of the round.
    for (auto& t : callers) t.join();
    EXPECT_EQ(test::lines_with(state, "Restored system routes").size(), 1u);
    // A status call that wins writes "exited", a stop that wins writes "Stopped"; the sum is 1
    // either way.
    EXPECT_EQ(test::lines_with(state, "tun2socks exited").size() + test::lines_with(state, "Stopped tun2socks").size(), 1u)
        << "the ended tun2socks is reported exactly once";
    EXPECT_EQ(test::lines_with(state, "Stopped tavrel").size(), 1u);
  }
}

TEST(StopStack, NothingRunningAnswersStoppedAndWritesNothing) {
  AppState state;
  auto status = stop_stack_now(state);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (StackStatus{false, {}, {}}));
  EXPECT_TRUE(stack_logs(state).value().empty());
}

TEST(StopStack, GivesRoutesBackThenStopsTun2socksThenTheEngine) {
  AppState state;
  std::uint32_t engine_pid = 0, tun2socks_pid = 0;
  {
    auto guard = state.lock();
    (*guard)->engine_child = test::start_child({"sleep", "60000"});
    (*guard)->tun2socks_child = test::ended_child(0);  // already gone: still reported as stopped
    // Read before the stop, which empties the slots; the pids are needed for the expected lines.
    engine_pid = child_pid(*(*guard)->engine_child);
    tun2socks_pid = child_pid(*(*guard)->tun2socks_child);
    (*guard)->wintun_mode = true;
    (*guard)->wintun_routes = some_routes();
  }
  auto status = stop_stack_now(state);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (StackStatus{false, {}, {}}));
  EXPECT_EQ(test::lines_with(state, "[system]"),
            (std::vector<std::string>{"[system] Restored system routes (adapter=tavrel)",
                                      "[system] Stopped tun2socks (pid=" + std::to_string(tun2socks_pid) + ")",
                                      "[system] Stopped tavrel (pid=" + std::to_string(engine_pid) + ")"}));
  {
    auto guard = state.lock();
    // Unlike a status check, a stop clears the mode flag too.
    EXPECT_FALSE((*guard)->wintun_mode);
    EXPECT_FALSE((*guard)->wintun_routes);
  }
  const auto lines_before = stack_logs(state).value().size();
  auto again = stop_stack_now(state);  // finds nothing
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(stack_logs(state).value().size(), lines_before);
}

TEST(StopStack, AnUnstoppableTun2socksIsTheAnswerAndTheEngineIsLeftRunning) {
  test::TempDir dir;
  // Keeps its own copy of the pid, so end() still works after the child has been moved into the
  // record.
  test::StubbornChild stubborn("stubborn", "60000");
  AppState state;
  std::uint32_t engine_pid = 0, tun2socks_pid = 0;
  {
    auto guard = state.lock();
    (*guard)->engine_child = test::start_child({"sleep", "60000"});
    (*guard)->tun2socks_child = std::move(stubborn.child());
    // Without waiting for "ready", the stop could reach the child before it is set up to withstand
    // the first kill.
    if (test::first_line(*(*guard)->tun2socks_child) != "ready") FAIL() << "the stubborn child is not ready";
    engine_pid = child_pid(*(*guard)->engine_child);
    tun2socks_pid = child_pid(*(*guard)->tun2socks_child);
    (*guard)->wintun_mode = true;
    (*guard)->wintun_routes = some_routes();
  }
  // Short times keep the failing stop brief, and the path to a missing program leaves the tree
  // kill nothing to run.
  const StopSettings settings{200ms, 20ms, dir.path() / "missing-taskkill"};
  auto answer = stop_stack_now(state, settings);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "failed to stop tun2socks (pid=" + std::to_string(tun2socks_pid) + ") within timeout");
  EXPECT_TRUE(simnet::process_alive(engine_pid)) << "the engine was stopped";
  // The routes are given back before any child is stopped, so the failure does not hold them up.
  EXPECT_EQ(test::lines_with(state, "Restored system routes").size(), 1u);
  EXPECT_TRUE(test::lines_with(state, "Stopped").empty());

  // The failed stop has already emptied the slots, so a second one finds nothing and answers
  // stopped.
  auto again = stop_stack_now(state, settings);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (StackStatus{false, {}, {}}));
  // The record no longer holds either process, so the test must end both itself.
  EXPECT_TRUE(test::hard_kill(engine_pid));
  stubborn.end();
}

}  // namespace
}  // namespace nimbra
