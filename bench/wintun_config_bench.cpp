// PowerShell starts of one Wintun configuration plus its restoration, against the simulated
// network: the design starts one PowerShell per bypass address in each direction, and on
// Windows one start costs 0.2-2 s. Reported as counters; nothing here is asserted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>

#include "core/log_journal.h"
#include "netconfig/bypass_routes.h"
#include "netconfig/restore_routes.h"
#include "tests/fakes/simnet/simnet.h"

namespace nimbra {
namespace {

constexpr std::uint32_t kEngine = 4242;

simnet::State network(int peers) {
  simnet::State s = simnet::home_network();
  simnet::Adapter wintun;
  wintun.name = "tavrel";
  wintun.description = "Wintun Userspace Tunnel";
  wintun.if_index = 31;
  s.adapters.push_back(wintun);
  for (int i = 0; i < peers; ++i)
    s.connections.push_back({"TCP", "192.168.1.10:" + std::to_string(50000 + i),
                             "203.0." + std::to_string(113 + i / 250) + "." + std::to_string(1 + i % 250) + ":443",
                             "ESTABLISHED", kEngine, false});
  return s;
}

void BM_WintunConfigureAndRestore(benchmark::State& bench) {
  const auto peers = static_cast<int>(bench.range(0));
  const auto dir = std::filesystem::temp_directory_path() / ("nimbra-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "simnet.json";
  // The stand-ins sit next to this program's build: bin/fakes/.
  const auto fakes = std::filesystem::canonical("/proc/self/exe").parent_path() / "fakes";
  ::setenv(simnet::STATE_ENV, file.c_str(), 1);
  ::setenv("PATH", (fakes.string() + ":" + std::getenv("PATH")).c_str(), 1);

  std::size_t runs = 0;
  std::size_t bypass = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    (void)simnet::save(file, network(peers));
    AppState app;
    bench.ResumeTiming();
    auto routes = configure_wintun_routes(app, kEngine, LaunchConfig{});
    if (!routes) {
      bench.SkipWithError(routes.error().c_str());
      break;
    }
    bypass = routes->bypass_ips.size();
    restore_system_routes(app, std::move(*routes));
    bench.PauseTiming();
    runs = simnet::load(file).value().script_log.size();
    bench.ResumeTiming();
  }
  bench.counters["bypass_ips"] = static_cast<double>(bypass);
  bench.counters["powershell_starts"] = static_cast<double>(runs);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WintunConfigureAndRestore)->Arg(0)->Arg(2)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nimbra
