#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#ifdef __linux__
#include <unistd.h>
#endif

#include "stack/start_claim.h"
#include "stack/stop_mark.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

#ifdef __linux__
long current_thread_id() { return static_cast<long>(gettid()); }

// The kernel's word on a thread of this process: 'S' while it sleeps in a wait.
char thread_state(long id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end_of_name = text.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= text.size() ? '?' : text[end_of_name + 2];
}

// Returns once the thread has answered or sleeps (the only wait in a claim is the one for the
// stop), however slowly it gets there; a generous deadline only keeps a broken claim from hanging.
void wait_until_blocked_or_answered(const std::atomic<long>& thread, const std::atomic<bool>& answered) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!answered && std::chrono::steady_clock::now() < give_up) {
    if (thread != 0 && thread_state(thread) == 'S') return;
    std::this_thread::sleep_for(1ms);
  }
}
#else
long current_thread_id() { return 1; }

// Without a view of thread states: once the thread runs, a moment for a claim that does not wait to answer.
void wait_until_blocked_or_answered(const std::atomic<long>& thread, const std::atomic<bool>& answered) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (thread == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 100 && !answered; ++i) std::this_thread::sleep_for(1ms);
}
#endif

TEST(StartClaim, OnlyOneStartIsUnderWayAtATime) {
  AppState state;
  std::optional<StartClaim> first;
  {
    auto claim = claim_start(state);
    ASSERT_TRUE(claim) << claim.error();
    first.emplace(std::move(*claim));
  }
  auto second = claim_start(state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), STACK_ALREADY_RUNNING);

  first.reset();  // the first start gave up: the mark is gone
  EXPECT_TRUE(claim_start(state));
  EXPECT_FALSE(state.lock().value()->start_in_progress);
}

TEST(StartClaim, AHandedOverClaimNoLongerClearsTheMark) {
  AppState state;
  {
    auto claim = claim_start(state);
    ASSERT_TRUE(claim);
    auto guard = state.lock();
    claim->release_into(**guard);
    // A later start claims in between; the first claim's end must not clear that mark.
    (*guard)->start_in_progress = true;
  }
  EXPECT_TRUE(state.lock().value()->start_in_progress);
}

TEST(StartClaim, RouteRecordAloneDoesNotBlockAndAPoisonedLockIsReported) {
  AppState state;
  WintunRoutes routes;
  routes.adapter_name = "tavrel";
  state.lock().value()->wintun_routes = routes;
  state.lock().value()->wintun_mode = true;
  EXPECT_TRUE(claim_start(state));

  try {
    auto guard = state.lock();
    throw 1;
  } catch (int) {
  }
  auto poisoned = claim_start(state);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "state lock poisoned");
}

// A claim made while a stop is still acting on what it took waits for that stop, then goes ahead
// (the slots are empty by then); a lock poisoned meanwhile ends the wait with its answer.
TEST(StartClaim, WaitsForAStopUnderWay) {
  for (const bool poison_meanwhile : {false, true}) {
    AppState state;
    std::optional<StopMark> stopping;
    stopping.emplace(state, **state.lock());
    std::atomic<bool> answered{false};
    std::atomic<long> claimer{0};
    std::optional<std::expected<StartClaim, std::string>> claim;
    std::thread start([&] {
      claimer = current_thread_id();
      claim.emplace(claim_start(state));
      answered = true;
    });
    wait_until_blocked_or_answered(claimer, answered);
    EXPECT_FALSE(answered) << "the claim did not wait for the stop";
    if (poison_meanwhile) {
      try {
        auto guard = state.lock();
        throw 1;
      } catch (int) {
      }
    }
    stopping.reset();
    start.join();
    ASSERT_TRUE(claim);
    if (poison_meanwhile) {
      ASSERT_FALSE(*claim);
      EXPECT_EQ(claim->error(), "state lock poisoned");
    } else {
      ASSERT_TRUE(*claim) << claim->error();
      EXPECT_EQ(state.lock().value()->stops_in_progress, 0);
    }
  }
}

}  // namespace
}  // namespace nimbra
