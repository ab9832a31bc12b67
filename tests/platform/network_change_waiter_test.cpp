// The simulated network's watch, as test runs of the stack use it on both systems: a change of its
// default routes and a resume are reported, everything else the stand-ins write to the file is
// not, and a cancel wakes a wait that has no limit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/network_change_waiter.h"
#include "tests/support/children.h"

namespace nimbra::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHome = R"({"routes": [{"prefix": "0.0.0.0/0", "next_hop": "192.168.1.1", "if_index": 12},
  {"prefix": "192.168.1.0/24", "next_hop": "0.0.0.0", "if_index": 12}], "script_log": []})";

TEST(SimulatedNetworkWatch, OnlyADefaultRouteChangeIsAChange) {
  test::TempDir dir;
  const auto file = dir.path() / "simnet.json";
  ASSERT_TRUE(replace_file_contents(file, std::string(kHome)));
  auto waiter = watch_simulated_network(file);

  // What every script run and bypass route does to the file: no change of the uplink.
  ASSERT_TRUE(replace_file_contents(file, R"({"routes": [{"prefix": "0.0.0.0/0", "next_hop": "192.168.1.1", "if_index": 12},
    {"prefix": "203.0.113.7/32", "next_hop": "192.168.1.1", "if_index": 12}], "script_log": [{"kind": "bypass_add"}]})"));
  EXPECT_EQ(waiter->wait(1500ms), NetworkEvent::quiet);

  // A file caught half-written reads as no answer, not as a change.
  ASSERT_TRUE(replace_file_contents(file, R"({"routes": [)"));
  EXPECT_EQ(waiter->wait(1500ms), NetworkEvent::quiet);

  ASSERT_TRUE(replace_file_contents(file, R"({"routes": [{"prefix": "0.0.0.0/0", "next_hop": "10.0.0.1", "if_index": 20}]})"));
  EXPECT_EQ(waiter->wait(std::nullopt), NetworkEvent::changed);
  // Reported once: the same routes read again are no new change.
  EXPECT_EQ(waiter->wait(1500ms), NetworkEvent::quiet);

  // A resume (the count rises) is told apart from a change, and wins when both come together.
  ASSERT_TRUE(replace_file_contents(file, R"({"routes": [{"prefix": "0.0.0.0/0", "next_hop": "10.0.0.1", "if_index": 20}], "resumes": 1})"));
  EXPECT_EQ(waiter->wait(std::nullopt), NetworkEvent::resumed);
  ASSERT_TRUE(replace_file_contents(file, R"({"routes": [], "resumes": 2})"));
  EXPECT_EQ(waiter->wait(std::nullopt), NetworkEvent::resumed);
}

TEST(SimulatedNetworkWatch, ACancelWakesAWaitWithoutLimitAndWinsOverAChange) {
  test::TempDir dir;
  const auto file = dir.path() / "simnet.json";
  ASSERT_TRUE(replace_file_contents(file, std::string(kHome)));
  std::vector<std::unique_ptr<NetworkChangeWaiter>> waiters;
  waiters.push_back(watch_simulated_network(file));
  waiters.push_back(network_that_stands_still());
  for (auto& waiter : waiters) {
    std::thread canceller([&] { waiter->cancel(); });
    EXPECT_EQ(waiter->wait(std::nullopt), NetworkEvent::cancelled);
    canceller.join();
    EXPECT_EQ(waiter->wait(std::nullopt), NetworkEvent::cancelled) << "a cancel holds for every later wait";
  }
  auto waiter = watch_simulated_network(file);
  ASSERT_TRUE(replace_file_contents(file, R"({"routes": []})"));
  waiter->cancel();
  EXPECT_EQ(waiter->wait(std::nullopt), NetworkEvent::cancelled);
}

}  // namespace
}  // namespace nimbra::platform
