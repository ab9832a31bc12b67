#include <gtest/gtest.h>

#include <optional>

#include "stack/start_claim.h"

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

}  // namespace
}  // namespace nimbra
