// Journal throughput and status latency: what the output readers and the page's poll pay.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "app/command_table.h"
#include "core/commands.h"
#include "core/log_journal.h"

namespace nimbra {
namespace {

const std::string kLine = "2026-12-15T10:00:00Z INFO tavrel: relay 203.0.113.7:443 up, rtt 41 ms\r\n";

void BM_PushLog(benchmark::State& bench) {
  AppState state;
  for (auto _ : bench) push_log(state, "tavrel", kLine);
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_PushLog);

// The same, while two other threads append as fast as they can (two children flooding output).
void BM_PushLogContended(benchmark::State& bench) {
  AppState state;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i)
    writers.emplace_back([&] { while (!stop.load(std::memory_order_relaxed)) push_log(state, "tun2socks", kLine); });
  for (auto _ : bench) push_log(state, "tavrel", kLine);
  stop = true;
  for (auto& w : writers) w.join();
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_PushLogContended)->UseRealTime();

void BM_StackStatus(benchmark::State& bench) {
  WorkerPool pool(1);
  const CommandEnv env{AppState{}, AppHandle{}, &pool};
  const auto table = product_commands();
  for (auto _ : bench) {
    auto answer = invoke_and_wait(table, env, "stack_status", Json::object());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_StackStatus);

}  // namespace
}  // namespace nimbra
