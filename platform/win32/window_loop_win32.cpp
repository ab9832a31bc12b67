#include "platform/win32/window_loop_win32.h"

namespace nimbra::platform {

void WindowLoopQueue::post(std::function<void()> work) {
  std::function<void()> dropped;  // released after the lock: its captures may post again
  const std::lock_guard lock(mutex_);
  if (closed_) {
    dropped = std::move(work);
    return;
  }
  pending_.push_back(std::move(work));
  // One wake message for any number of posts: the window takes them all when it comes.
  if (!wake_posted_) wake_posted_ = PostMessageW(window_, wake_message_, 0, 0) != FALSE;
}

void WindowLoopQueue::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    const std::lock_guard lock(mutex_);
    batch.swap(pending_);
    wake_posted_ = false;
  }
  for (auto& work : batch) work();
}

void WindowLoopQueue::close() {
  std::deque<std::function<void()>> dropped;
  const std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(pending_);
}

}  // namespace nimbra::platform
