#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "stack/start_claim.h"
#include "stack/stop_mark.h"

namespace nimbra {
namespace {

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
    std::optional<std::expected<StartClaim, std::string>> claim;
    std::thread start([&] {
      claim.emplace(claim_start(state));
      answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
