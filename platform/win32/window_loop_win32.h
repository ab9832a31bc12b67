// Work handed to the window's loop from any thread. The work waits in a locked queue that the
// window owns; the window is woken by one posted message without a payload, and runs everything
// queued when it comes. A message never carries a heap pointer: a message that is never
// dispatched (the window gone, the queue full, a loop that ended) loses nothing and leaks nothing,
// since what it would have pointed to stays in the queue, which is emptied when it closes.
#pragma once
#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace nimbra::platform {

class WindowLoopQueue {
 public:
  // wake_message: the message the window answers with run_pending().
  WindowLoopQueue(HWND window, UINT wake_message) : window_(window), wake_message_(wake_message) {}

  // Any thread. Dropped, unrun, once the queue is closed.
  void post(std::function<void()> work);
  // The window's thread, on the wake message: runs what was queued before it, in order. Work that
  // posts more work wakes the window again.
  void run_pending();
  // The window's thread, when the window goes: later posts are dropped, queued work is released
  // here without running.
  void close();

 private:
  std::mutex mutex_;
  HWND window_;
  UINT wake_message_;
  std::deque<std::function<void()>> pending_;
  bool wake_posted_ = false;
  bool closed_ = false;
};

// Shared by the window and everyone who posts to it: whoever posts last keeps it alive.
using WindowLoop = std::shared_ptr<WindowLoopQueue>;

}  // namespace nimbra::platform
