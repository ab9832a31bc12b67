// The watch over a running stack: from a child's kill to the reaction having run (the child out of
// its slot and the journal line written), with nobody asking for the status. Goal: under 1 s; the
// wait itself is an event (pidfd / process handle), so the figure is the reaction's own cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "core/worker_pool.h"
#include "platform/folders.h"
#include "stack/child_process.h"
#include "stack/stack_watch.h"
#include "stack/stop_stack.h"

namespace nimbra {
namespace {

std::filesystem::path test_child() {
  return platform::executable_path().value().parent_path() / "test-children" / "test-child";
}

void BM_ChildKilledToNoticed(benchmark::State& bench) {
  WorkerPool pool{2};
  for (auto _ : bench) {
    bench.PauseTiming();
    AppState state;
    auto child = spawn_child(test_child(), std::vector<std::string>{"sleep", "60000"}, std::nullopt);
    if (!child) {
      bench.SkipWithError(child.error().c_str());
      return;
    }
    (*state.lock())->engine_child = std::move(*child);  // a SOCKS-only stack: the engine alone
    if (auto watching = watch_stack(state, pool); !watching) {
      bench.SkipWithError(watching.error().c_str());
      return;
    }
    bench.ResumeTiming();
    {
      auto guard = state.lock();
      (void)(*guard)->engine_child->process.terminate();
    }
    while ((*state.lock())->engine_child) std::this_thread::yield();
    bench.PauseTiming();
    (void)stop_stack_now(state);
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_ChildKilledToNoticed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace nimbra
