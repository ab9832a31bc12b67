// The output readers and the status poll under real children (the test child of tests/children):
//  - lines per second a reader moves from a child into the journal, beside `cat` moving the same
//    stream to /dev/null (the ratio is the figure to watch; goal at least 0.5);
//  - `stack_status` (check_stack) latency, p99, idle and while two children flood the journal
//    (goal: under flood at most 5 times the idle figure).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/log_journal.h"
#include "platform/folders.h"
#include "stack/check_stack.h"
#include "stack/output_reader.h"
#include "stack/stop_stack.h"

namespace nimbra {
namespace {

constexpr long kLines = 400000;

std::filesystem::path test_child() {
  return platform::executable_path().value().parent_path() / "test-children" / "test-child";
}

ChildProcess start(std::vector<std::string> args) {
  auto child = spawn_child(test_child(), args, std::nullopt);
  if (!child) std::abort();
  return std::move(*child);
}

void BM_ReaderIntoJournal(benchmark::State& bench) {
  for (auto _ : bench) {
    AppState state;
    ChildProcess child = start({"lines", std::to_string(kLines)});
    child.stderr_pipe.close();
    read_output_into_journal(state, "tavrel", std::move(child.stdout_pipe));
    (void)child.process.wait();
  }
  bench.counters["lines_per_s"] = benchmark::Counter(double(kLines) * bench.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReaderIntoJournal)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same stream through `cat` into /dev/null: the floor any reader is measured against.
void BM_CatToDevNull(benchmark::State& bench) {
  const std::string command = "'" + test_child().string() + "' lines " + std::to_string(kLines) + " | cat > /dev/null";
  for (auto _ : bench) {
    if (std::system(command.c_str()) != 0) bench.SkipWithError("cat pipeline failed");
  }
  bench.counters["lines_per_s"] = benchmark::Counter(double(kLines) * bench.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

// check_stack latency with a whole stack of two running children; flood: both children write
// as fast as they can on both streams while the poll runs.
void status_latency(benchmark::State& bench, bool flood) {
  AppState state;
  std::vector<std::string> args = flood ? std::vector<std::string>{"flood", "100000000"}
                                        : std::vector<std::string>{"sleep", "600000"};
  ChildProcess engine = start(args), tun2socks = start(args);
  for (ChildProcess* c : {&engine, &tun2socks}) {
    start_output_reader(state, "tavrel", std::move(c->stdout_pipe));
    start_output_reader(state, "tun2socks", std::move(c->stderr_pipe));
  }
  {
    auto guard = state.lock();
    (*guard)->engine_child = std::move(engine);
    (*guard)->tun2socks_child = std::move(tun2socks);
    (*guard)->wintun_mode = true;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the flood get going
  std::vector<double> micros;
  for (auto _ : bench) {
    const auto t0 = std::chrono::steady_clock::now();
    auto status = check_stack(state);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(status);
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  bench.counters["p50_us"] = micros[micros.size() / 2];
  bench.counters["p99_us"] = micros[micros.size() * 99 / 100];
  (void)stop_stack_now(state);
}
void BM_StackStatusIdle(benchmark::State& bench) { status_latency(bench, false); }
void BM_StackStatusUnderFlood(benchmark::State& bench) { status_latency(bench, true); }
BENCHMARK(BM_StackStatusIdle)->Iterations(20000);
BENCHMARK(BM_StackStatusUnderFlood)->Iterations(20000);

}  // namespace
}  // namespace nimbra
