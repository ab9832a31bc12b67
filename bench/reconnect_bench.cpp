// From tun2socks killed to the stack whole again, through the watch and one reconnect try, on the
// simulated network with the demo payload's stand-ins. The schedule's pause is set to nothing
// (NIMBRA_TEST_RECONNECT_SECOND_MS=0), so the figure is the notice plus the try: tun2socks started,
// its 450 ms settle, the adapter found and configured (two PowerShell runs here; on Windows each
// costs 0.2-2 s). Goal: whole again within 3 s of the first try. Nothing here is asserted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

#include "core/worker_pool.h"
#include "platform/folders.h"
#include "platform/protected_folders.h"
#include "stack/reconnect.h"
#include "stack/stack_watch.h"
#include "stack/start_stack.h"
#include "stack/stop_stack.h"
#include "tests/fakes/simnet/simnet.h"

namespace nimbra {
namespace {

namespace fs = std::filesystem;

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

void BM_Tun2socksKilledToWholeAgain(benchmark::State& bench) {
  const fs::path bin = platform::executable_path().value().parent_path();
  const fs::path data = fs::temp_directory_path() / ("nimbra-reconnect-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(data);
  const fs::path simnet_file = data / "simnet.json";
  ::setenv(simnet::STATE_ENV, simnet_file.c_str(), 1);
  ::setenv("PATH", ((bin / "fakes").string() + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("NIMBRA_TEST_RECONNECT_SECOND_MS", "0", 1);
  const AppHandle app{
      .protected_dir = [data] { return std::expected<fs::path, std::string>(data / "state"); },
      .app_config_dir = [data] { return std::expected<fs::path, std::string>(data / "config"); },
      .resource_dir = [bin] { return std::expected<fs::path, std::string>(bin); },  // bin/payload
  };
  WorkerPool pool{2};
  for (auto _ : bench) {
    bench.PauseTiming();
    (void)simnet::save(simnet_file, simnet::home_network());
    AppState state;
    LaunchConfig config;
    config.socksPort = free_port();
    auto started = start_stack(state, app, config);
    if (!started || !started->tun2socksPid) {
      bench.SkipWithError(started ? "no tun2socks" : started.error().c_str());
      break;
    }
    (void)watch_stack(state, pool, child_end_reaction(app, config, pool));
    const std::uint32_t killed = *started->tun2socksPid;
    bench.ResumeTiming();
    ::kill(static_cast<pid_t>(killed), SIGKILL);
    for (;;) {
      {
        auto record = state.lock().value();
        if (record->tun2socks_child && child_pid(*record->tun2socks_child) != killed && !record->reconnecting) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bench.PauseTiming();
    (void)stop_stack_now(state);
    bench.ResumeTiming();
  }
  fs::remove_all(data);
}
BENCHMARK(BM_Tun2socksKilledToWholeAgain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace nimbra
