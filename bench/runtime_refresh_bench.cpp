// The runtime refresh alone: what a start spends putting the engine's runtime copy in place (the
// protected-folder checks, the copy, the hold), against `cp` of the same file in the same run. The
// engine is the stand-in of the demo payload. Counters: `refresh_ms`, `cp_ms`, `refresh_vs_cp`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "platform/folders.h"
#include "platform/process.h"
#include "platform/system_tools.h"
#include "stack/payload_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each round times one refresh and then one cp of the same source file. Only the refresh is
// reported as the benchmark's time; cp appears in the counters.
void RuntimeRefreshEngine(benchmark::State& bench) {
  const fs::path bin = nimbra::platform::executable_path().value().parent_path();
  // The random suffix keeps runs from sharing a folder, which matters because the whole folder is
  // removed at the end.
  const fs::path root = fs::temp_directory_path() / ("nimbra-refresh-bench-" + std::to_string(std::random_device{}()));
  nimbra::AppHandle app{
      .protected_dir = [root] { return std::expected<fs::path, std::string>(root / "state"); },
      .app_config_dir = [root] { return std::expected<fs::path, std::string>(root); },
      .resource_dir = [bin] { return std::expected<fs::path, std::string>(bin); },  // bin/payload
  };
  const fs::path source = bin / "payload" / "tavrel" / "tavrel.exe";
  const fs::path cp_target = root / "cp-copy.exe";
  fs::create_directories(root);
  const auto places = nimbra::system_payload_places();

  double refresh_seconds = 0, cp_seconds = 0;
  for (auto _ : bench) {
    const auto t0 = Clock::now();
    nimbra::RuntimeHolds holds;
    auto engine = nimbra::prepare_engine_runtime(app, places, &holds);
    // Read before the error check and before the holds are released, so the span covers the
    // prepare call alone.
    const auto t1 = Clock::now();
    if (!engine) {
      bench.SkipWithError(engine.error().c_str());
      break;
    }
    // Released between the two timed spans, so the cost of letting go falls into neither.
    holds = {};

    const auto t2 = Clock::now();
    // The span around this call includes starting the cp process and waiting for its end, not just
    // the copying.
    auto copied = nimbra::platform::run_to_end({"/bin/cp", {source.string(), cp_target.string()}, std::nullopt,
                                                nimbra::platform::ChildStdin::empty});
    const auto t3 = Clock::now();
    if (!copied || copied->exit_code != 0) {
      bench.SkipWithError("cp failed");
      break;
    }
    // Both sums grow only after both steps succeeded, so the ratio compares the same rounds. With
    // 30 rounds of 12 ms against 10 ms, the sums are 0.36 s and 0.30 s, the ratio is 1.2 and
    // refresh_ms is 360 / 30 = 12.
    refresh_seconds += std::chrono::duration<double>(t1 - t0).count();
    cp_seconds += std::chrono::duration<double>(t3 - t2).count();
    bench.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // A failure in the first round leaves this at zero, and the counters are then left out instead
  // of dividing by it.
  if (cp_seconds > 0) {
    bench.counters["refresh_vs_cp"] = refresh_seconds / cp_seconds;
    bench.counters["refresh_ms"] = benchmark::Counter(refresh_seconds * 1000, benchmark::Counter::kAvgIterations);
    bench.counters["cp_ms"] = benchmark::Counter(cp_seconds * 1000, benchmark::Counter::kAvgIterations);
    bench.counters["engine_mib"] = static_cast<double>(fs::file_size(source)) / (1024 * 1024);
  }
  std::error_code ec;
  // The error_code form does not throw on a file system error, so a failed clean-up does not end
  // the benchmark run.
  fs::remove_all(root, ec);
}
BENCHMARK(RuntimeRefreshEngine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
