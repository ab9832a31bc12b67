// The pool for blocking work: the bodies of start_stack, stop_stack and network_snapshot run
// here so the thread that delivers calls (the window's main loop) is never blocked by them.
#pragma once
#include <functional>
#include <memory>

namespace asio { class thread_pool; }

namespace nimbra {

inline constexpr unsigned WORKER_THREADS = 4;

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads = WORKER_THREADS);
  ~WorkerPool();  // waits for work already submitted
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> work);
  // Waits until the work already submitted has ended and the threads are gone; work submitted
  // afterwards never runs. For a program that is about to end.
  void drain();

 private:
  std::unique_ptr<asio::thread_pool> pool_;
};

}  // namespace nimbra
