// The simulated network's watch (test runs) and the waiter of a network that never changes.
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#include "platform/network_change_waiter.h"

namespace nimbra::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Waits on a condition variable until cancelled or the deadline; the base of both waiters.
class Cancellable {
 public:
  void cancel() noexcept {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    woken_.notify_all();
  }

 protected:
  // Answers whether it was cancelled by the time the wait ended.
  bool sleep_until(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    woken_.wait_until(lock, until, [&] { return cancelled_; });
    return cancelled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool cancelled_ = false;
};

class StandingStill final : public NetworkChangeWaiter, Cancellable {
 public:
  std::expected<NetworkEvent, std::string> wait(std::optional<std::chrono::milliseconds> timeout) override {
    const auto until = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
      // No wait with the clock's end as its deadline: some libraries convert it and overflow.
      if (sleep_until(timeout ? until : Clock::now() + std::chrono::hours(1))) return NetworkEvent::cancelled;
      if (timeout && Clock::now() >= until) return NetworkEvent::quiet;
    }
  }
  void cancel() noexcept override { Cancellable::cancel(); }
};

struct Reading {
  std::string default_routes;
  nlohmann::json resumes;

  bool operator==(const Reading&) const = default;
};

// What of the simulated network counts as a change: its default routes, and its resume count. The
// file also changes on every script the stand-ins run, the bypass routes this program adds among
// them, and those must not look like a new uplink. An unreadable file (a test writing it by hand)
// reads as no answer.
std::optional<Reading> read_network(const std::filesystem::path& file) {
  auto text = read_whole_file(file);
  if (!text) return std::nullopt;
  const nlohmann::json state = nlohmann::json::parse(*text, nullptr, false);
  if (!state.is_object()) return std::nullopt;
  nlohmann::json picked = nlohmann::json::array();
  if (const auto routes = state.find("routes"); routes != state.end() && routes->is_array())
    for (const auto& route : *routes)
      if (route.is_object() && route.value("prefix", std::string()) == "0.0.0.0/0") picked.push_back(route);
  const auto resumes = state.find("resumes");
  return Reading{picked.dump(), resumes != state.end() ? *resumes : nlohmann::json()};
}

class SimulatedNetworkWatch final : public NetworkChangeWaiter, Cancellable {
 public:
  explicit SimulatedNetworkWatch(std::filesystem::path file)
      : file_(std::move(file)), seen_(read_network(file_)), next_read_(Clock::now() + kReadEvery) {}

  std::expected<NetworkEvent, std::string> wait(std::optional<std::chrono::milliseconds> timeout) override {
    const auto until = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    for (;;) {
      const auto wake = std::min(until, next_read_);
      if (sleep_until(wake)) return NetworkEvent::cancelled;
      if (wake == until && until < next_read_) return NetworkEvent::quiet;
      next_read_ = Clock::now() + kReadEvery;
      if (auto now = read_network(file_); now && now != seen_) {
        const bool resumed = seen_ && now->resumes != seen_->resumes;
        seen_ = std::move(now);
        return resumed ? NetworkEvent::resumed : NetworkEvent::changed;
      }
      if (Clock::now() >= until) return NetworkEvent::quiet;
    }
  }
  void cancel() noexcept override { Cancellable::cancel(); }

 private:
  // A test's file, read whole: never more often than this.
  static constexpr std::chrono::seconds kReadEvery{1};
  std::filesystem::path file_;
  std::optional<Reading> seen_;
  Clock::time_point next_read_;
};

}  // namespace

std::unique_ptr<NetworkChangeWaiter> watch_simulated_network(const std::filesystem::path& file) {
  return std::make_unique<SimulatedNetworkWatch>(file);
}

std::unique_ptr<NetworkChangeWaiter> network_that_stands_still() { return std::make_unique<StandingStill>(); }

}  // namespace nimbra::platform
