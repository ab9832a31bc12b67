// From a change of uplink to the bypass routes re-pointed, through the whole watch: the change seen
// (test runs read the simulated network once a second, so up to 1 s), the 500 ms settle, then one
// discovery run and one PowerShell run per route added and removed. Goal: re-pointed within 2 s of
// the last change event; on Windows the event comes at once and PowerShell starts dominate, so the
// runs per follow-up are reported too. Nothing here is asserted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/worker_pool.h"
#include "netconfig/bypass_routes.h"
#include "platform/folders.h"
#include "stack/child_process.h"
#include "stack/stack_watch.h"
#include "stack/stop_stack.h"
#include "tests/fakes/simnet/simnet.h"

namespace nimbra {
namespace {

constexpr std::uint32_t kWifi = 20;

simnet::State network(std::uint32_t engine_pid, int peers) {
  simnet::State s = simnet::home_network();
  simnet::Adapter wintun;
  wintun.name = "tavrel";
  wintun.description = "Wintun Userspace Tunnel";
  wintun.if_index = 31;
  s.adapters.push_back(wintun);
  simnet::Adapter wifi;
  wifi.name = "Wi-Fi";
  wifi.if_index = kWifi;
  wifi.ipv4 = {{"10.0.0.5", 24}};
  s.adapters.push_back(wifi);
  for (int i = 0; i < peers; ++i)
    s.connections.push_back({"TCP", "192.168.1.10:" + std::to_string(50000 + i), "203.0.113." + std::to_string(1 + i) + ":443",
                             "ESTABLISHED", engine_pid, false});
  return s;
}

void BM_UplinkChangeToRepointed(benchmark::State& bench) {
  const auto peers = static_cast<int>(bench.range(0));
  const auto dir = std::filesystem::temp_directory_path() / ("nimbra-uplink-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "simnet.json";
  const auto bin = platform::executable_path().value().parent_path();
  ::setenv(simnet::STATE_ENV, file.c_str(), 1);
  ::setenv("PATH", ((bin / "fakes").string() + ":" + std::getenv("PATH")).c_str(), 1);
  WorkerPool pool{2};
  std::size_t runs = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    AppState state;
    auto child = spawn_child(bin / "test-children" / "test-child", std::vector<std::string>{"sleep", "60000"}, std::nullopt);
    if (!child) {
      bench.SkipWithError(child.error().c_str());
      break;
    }
    (void)simnet::save(file, network(child_pid(*child), peers));
    auto routes = configure_wintun_routes(state, child_pid(*child), LaunchConfig{});
    if (!routes) {
      bench.SkipWithError(routes.error().c_str());
      break;
    }
    {
      auto record = state.lock().value();
      record->engine_child = std::move(*child);
      record->wintun_routes = *routes;
    }
    (void)watch_stack(state, pool);
    std::size_t logged = simnet::load(file).value().script_log.size();
    bench.ResumeTiming();
    (void)simnet::update(file, [](simnet::State& s) {
      std::erase_if(s.routes, [](const simnet::Route& r) { return r.prefix == "0.0.0.0/0"; });
      s.routes.push_back({"0.0.0.0/0", "10.0.0.1", kWifi, 0, "ActiveStore"});
    });
    for (;;) {
      {
        auto record = state.lock().value();
        if (record->wintun_routes && record->wintun_routes->gateway == "10.0.0.1" && !record->route_follow_up) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bench.PauseTiming();
    runs = simnet::load(file).value().script_log.size() - logged;
    (void)stop_stack_now(state);
    bench.ResumeTiming();
  }
  bench.counters["powershell_runs_per_follow_up"] = static_cast<double>(runs);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UplinkChangeToRepointed)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace nimbra
