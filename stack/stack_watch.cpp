#include "stack/stack_watch.h"

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/log_journal.h"
#include "platform/process_end_waiter.h"
#include "stack/check_stack.h"

namespace nimbra {
namespace {

class ChildWatch final : public StackWatchHandle {
 public:
  ChildWatch(std::unique_ptr<platform::ProcessEndWaiter> waiter, AppState state, WorkerPool& pool)
      : waiter_(std::move(waiter)) {
    thread_ = std::thread([this, state = std::move(state), &pool]() mutable {
      auto ended = waiter_->wait();
      if (!ended) {
        push_log(state, "system", "Cannot watch the children any more: " + ended.error());
        return;
      }
      // The share goes with the reaction, so the thread does not outlast it holding one.
      if (*ended) pool.submit([state = std::move(state)] { (void)check_stack(state); });
    });
  }
  ~ChildWatch() override {
    waiter_->cancel();
    // The thread holds a share of the state, and the record holds this watch: should the thread's
    // share be the last one as it ends (the program let go of its state with a stack recorded, and
    // the wait failed or the pool took no more work), this runs on the thread itself, which cannot
    // join itself.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

 private:
  std::unique_ptr<platform::ProcessEndWaiter> waiter_;
  std::thread thread_;
};

}  // namespace

std::expected<void, std::string> watch_stack(const AppState& state, WorkerPool& pool) {
  std::shared_ptr<StackWatchHandle> replaced;  // ended after the lock is let go
  auto guard = state.lock();
  if (!guard) return std::unexpected(guard.error());
  StateRecord& record = **guard;
  std::vector<std::uint32_t> pids;
  for (const auto* slot : {&record.engine_child, &record.tun2socks_child})
    if (*slot) pids.push_back(child_pid(**slot));
  if (pids.empty()) return {};
  // Opened while the slots hold the children: each ID still names its child.
  auto waiter = platform::wait_for_process_ends(pids);
  if (!waiter) return std::unexpected(waiter.error());
  replaced = std::exchange(record.watch, std::make_shared<ChildWatch>(std::move(*waiter), state, pool));
  return {};
}

}  // namespace nimbra
