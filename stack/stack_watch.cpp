#include "stack/stack_watch.h"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/log_journal.h"
#include "platform/network_change_waiter.h"
#include "platform/process_end_waiter.h"
#include "stack/check_stack.h"
#include "stack/network_follow_up.h"

namespace nimbra {
namespace {

// A network change comes in bursts (an interface goes down, its routes go, another comes up):
// the follow-up waits until it has been quiet this long, and runs once for the whole burst.
constexpr std::chrono::milliseconds kNetworkSettle{500};

// Joins a thread of the watch, or lets it go when the watch ends on that very thread: its share
// of the state was the last one, and a thread cannot join itself.
void end_thread(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

// Waits for a change, then for the burst to settle. Answers false when the watch should end.
bool settled_change(platform::NetworkChangeWaiter& network, const WeakAppState& weak) {
  auto say = [&](const std::string& why) {
    if (auto state = weak.lock()) push_log(*state, "system", "Cannot watch the network any more: " + why);
  };
  // A resume is followed like a change: the uplink usually comes back in a burst of its own.
  const auto moving = [](const auto& e) {
    return e && (*e == platform::NetworkEvent::changed || *e == platform::NetworkEvent::resumed);
  };
  auto event = network.wait(std::nullopt);
  while (moving(event)) event = network.wait(kNetworkSettle);
  if (!event) say(event.error());
  return event && *event == platform::NetworkEvent::quiet;
}

class StackWatch final : public StackWatchHandle {
 public:
  StackWatch(std::unique_ptr<platform::ProcessEndWaiter> children,
             std::unique_ptr<platform::NetworkChangeWaiter> network, AppState state, WorkerPool& pool,
             ChildEndReaction on_child_end)
      : children_(std::move(children)), network_(std::move(network)) {
    const WeakAppState weak(state);
    if (network_) {
      // The thread reaches the waiter through its own share, never through this watch: the watch
      // may end on this thread (below), and the loop then finds the waiter cancelled.
      network_thread_ = std::thread([network = network_, weak, &pool] {
        while (settled_change(*network, weak)) {
          // Held only while the follow-up runs: should it be the last share, the watch ends here.
          auto state = weak.lock();
          if (!state) return;
          follow_network_change(*state, pool);
        }
      });
    }
    children_thread_ = std::thread([this, state = std::move(state), &pool, react = std::move(on_child_end)]() mutable {
      auto ended = children_->wait();
      if (!ended) {
        push_log(state, "system", "Cannot watch the children any more: " + ended.error());
        return;
      }
      // The share goes with the reaction, so the thread does not outlast it holding one.
      if (!*ended) return;
      if (react)
        pool.submit([state = std::move(state), react = std::move(react)] { react(state); });
      else
        pool.submit([state = std::move(state)] { (void)check_stack(state); });
    });
  }
  ~StackWatch() override {
    children_->cancel();
    if (network_) network_->cancel();
    end_thread(children_thread_);
    end_thread(network_thread_);
  }
  StackWatch(const StackWatch&) = delete;
  StackWatch& operator=(const StackWatch&) = delete;

 private:
  std::unique_ptr<platform::ProcessEndWaiter> children_;
  std::shared_ptr<platform::NetworkChangeWaiter> network_;
  std::thread children_thread_;
  std::thread network_thread_;
};

}  // namespace

std::expected<void, std::string> watch_stack(const AppState& state, WorkerPool& pool, ChildEndReaction on_child_end) {
  std::shared_ptr<StackWatchHandle> replaced;  // ended after the lock is let go
  // Listening starts before the lock: a change from here on is seen.
  auto network = platform::watch_network_changes();
  auto guard = state.lock();
  if (!guard) return std::unexpected(guard.error());
  StateRecord& record = **guard;
  std::vector<std::uint32_t> pids;
  for (const auto* slot : {&record.engine_child, &record.tun2socks_child})
    if (*slot) pids.push_back(child_pid(**slot));
  if (pids.empty()) return {};
  // Opened while the slots hold the children: each ID still names its child.
  auto children = platform::wait_for_process_ends(pids);
  if (!children) return std::unexpected(children.error());
  // Without the network's notifications the children are still watched; the journal says why.
  if (!network) append_log_line(record, "[system] Cannot watch the network: " + network.error());
  record.reconnect_on = static_cast<bool>(on_child_end);
  replaced = std::exchange(record.watch, std::make_shared<StackWatch>(std::move(*children),
                                                                       network ? std::move(*network) : nullptr,
                                                                       state, pool, std::move(on_child_end)));
  return {};
}

}  // namespace nimbra
