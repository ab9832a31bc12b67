// Start overhead in SOCKS-only mode: the time of a whole start_stack (payload search, runtime
// copy, launch, readers, readiness wait, recording) against the least any start could take, a
// bare spawn of the same engine plus its first successful connection, in the same run. The
// engine is the stand-in of the demo payload, which listens at once. Reported as the counters
// `overhead_ratio` (start ÷ bare) and `overhead_vs_bare_and_pause` (start ÷ (bare + the readiness
// wait's one 120 ms pause, which the start's first knock, made before the engine listens, costs));
// the goal for the latter is at most 1.10.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <random>

#include "platform/folders.h"
#include "platform/protected_folders.h"
#include "platform/net.h"
#include "platform/process.h"
#include "stack/stack_command_lines.h"
#include "stack/start_stack.h"
#include "stack/stop_stack.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

void StartOverheadSocksOnly(benchmark::State& bench) {
  const fs::path bin = nimbra::platform::executable_path().value().parent_path();
  const fs::path data = fs::temp_directory_path() / ("nimbra-start-bench-" + std::to_string(std::random_device{}()));
  nimbra::AppHandle app{
      .protected_dir = [data] { return std::expected<fs::path, std::string>(data); },
      .app_config_dir = [data] { return std::expected<fs::path, std::string>(data); },
      .resource_dir = [bin] { return std::expected<fs::path, std::string>(bin); },  // bin/payload
  };
  const fs::path engine = data / "runtime" / nimbra::platform::account_folder_name().value() / "payload" / "tavrel" / "tavrel.exe";

  double start_seconds = 0, bare_seconds = 0;
  for (auto _ : bench) {
    nimbra::LaunchConfig config;
    config.useWintunTunnel = false;
    config.socksPort = free_port();
    nimbra::AppState state;
    const auto t0 = Clock::now();
    auto started = nimbra::start_stack(state, app, config);
    const auto t1 = Clock::now();
    if (!started) {
      bench.SkipWithError(started.error().c_str());
      break;
    }
    (void)nimbra::stop_stack_now(state);

    // The same engine file, spawned bare, and knocked at without pause until it answers.
    const auto port = free_port();
    const auto t2 = Clock::now();
    auto spawned = nimbra::platform::spawn_process(
        {engine, nimbra::engine_arguments(config.roomId, config.keyHex, port), std::nullopt,
         nimbra::platform::ChildStdin::inherit});
    if (!spawned) {
      bench.SkipWithError(spawned.error().c_str());
      break;
    }
    while (!nimbra::platform::tcp_connect("127.0.0.1", port, std::chrono::milliseconds(300))) {
    }
    const auto t3 = Clock::now();
    (void)spawned->process.terminate();
    (void)spawned->process.wait();

    start_seconds += std::chrono::duration<double>(t1 - t0).count();
    bare_seconds += std::chrono::duration<double>(t3 - t2).count();
    bench.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  if (bare_seconds > 0) {
    bench.counters["overhead_ratio"] = start_seconds / bare_seconds;
    bench.counters["overhead_vs_bare_and_pause"] =
        start_seconds / (bare_seconds + 0.120 * static_cast<double>(bench.iterations()));
    bench.counters["start_ms"] = benchmark::Counter(start_seconds * 1000, benchmark::Counter::kAvgIterations);
    bench.counters["bare_ms"] = benchmark::Counter(bare_seconds * 1000, benchmark::Counter::kAvgIterations);
  }
  std::error_code ec;
  fs::remove_all(data, ec);
}
BENCHMARK(StartOverheadSocksOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
