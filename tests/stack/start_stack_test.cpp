// The start sequence against the stand-ins: the engine and tun2socks stand-ins as payload, and the
// powershell/netstat/taskkill stand-ins over a simulated network (first on PATH on Linux, in the
// prefix's System32 under Wine).
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "app/command_table.h"
#include "core/commands.h"
#include "core/log_journal.h"
#include "core/stack_status.h"
#include "netconfig/route_record_file.h"
#include "platform/file_io.h"
#include "platform/lock_file.h"
#include "platform/process_lifetime.h"
#include "platform/protected_folders.h"
#include "probes/profile_store.h"
#include "stack/check_stack.h"
#include "stack/start_claim.h"
#include "stack/start_stack.h"
#include "stack/stop_stack.h"
#include "tests/fakes/simnet/simnet.h"
#include "tests/netconfig/system_fakes.h"
#include "tests/support/children.h"
#include "tests/support/socks_client.h"
#include "tests/stack/end_times.h"
#include "tests/support/test_support.h"

namespace nimbra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;

std::uint16_t unused_loopback_port() {
  asio::io_context io;
  tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

FolderQuery folder_at(fs::path path) {
  return [path] { return std::expected<fs::path, std::string>(path); };
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A one-shot TCP service that greets every client; reached through the engine's SOCKS5 proxy.
class GreetingServer {
 public:
  GreetingServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket client(io_);
        std::error_code ec;
        acceptor_.accept(client, ec);
        if (ec || stopping_) return;
        asio::write(client, asio::buffer(std::string("hello through the tunnel\n")), ec);
      }
    });
  }
  ~GreetingServer() {
    stopping_ = true;
    std::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);  // wakes the accept
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::string text_or_error(const std::expected<std::string, std::string>& fetched) {
  return fetched ? *fetched : "failed: " + fetched.error();
}

// Who ended first: a watcher notes the order in which the given processes are seen gone.
class EndOrder {
 public:
  explicit EndOrder(std::vector<std::uint32_t> pids) : pids_(std::move(pids)) {
    thread_ = std::thread([this] {
      while (!stop_ && order_.size() < pids_.size()) {
        for (auto pid : pids_)
          if (std::find(order_.begin(), order_.end(), pid) == order_.end() && !simnet::process_alive(pid))
            order_.push_back(pid);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  std::vector<std::uint32_t> finish() {
    stop_ = true;
    thread_.join();
    return order_;
  }
  ~EndOrder() {
    if (thread_.joinable()) finish();
  }

 private:
  std::vector<std::uint32_t> pids_;
  std::vector<std::uint32_t> order_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class StartStackTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path payload = tmp.path() / "res" / "payload";
  fs::path simnet_file = tmp.path() / "simnet.json";
  AppHandle app{.protected_dir = folder_at(tmp.path() / "state"),
                .app_config_dir = folder_at(tmp.path() / "config"),
                .resource_dir = folder_at(tmp.path() / "res")};
  AppState state;
  std::uint16_t port = unused_loopback_port();
  std::optional<test::ScopedEnv> simnet_env;
  std::optional<test::ScopedEnv> path_env;
  std::vector<std::unique_ptr<test::ScopedEnv>> switches;
  asio::io_context io;
  std::optional<tcp::acceptor> squatter;  // another program's listener on the SOCKS port

  void SetUp() override {
    const fs::path fakes = test::bin_dir() / "fakes";
    fs::create_directories(payload / "tavrel");
    fs::create_directories(payload / "tun2socks");
    fs::copy_file(fakes / "tavrel.exe", payload / "tavrel" / "tavrel.exe");
    fs::copy_file(fakes / "tun2socks.exe", payload / "tun2socks" / "tun2socks.exe");
    write_file(payload / "tun2socks" / "wintun.dll", "placeholder");
    ASSERT_TRUE(simnet::save(simnet_file, simnet::home_network()));
    simnet_env.emplace(simnet::STATE_ENV, simnet_file.string());
#ifdef _WIN32
    for (const char* tool : {"powershell", "netstat", "taskkill"}) ASSERT_EQ(test::install_system_stand_in(tool), "");
    test::install_system_fake("fwpuclnt.dll", "fwpuclnt.dll");  // the leak guard's filtering platform
#else
    const auto old_path = test::get_env("PATH");
    path_env.emplace("PATH", fakes.string() + (old_path ? ":" + *old_path : ""));
#endif
  }

  void TearDown() override {
    (void)stop_stack_now(state);
    for (auto pid : started_pids("tavrel")) EXPECT_FALSE(simnet::process_alive(pid)) << "engine " << pid << " left running";
    for (auto pid : started_pids("tun2socks")) EXPECT_FALSE(simnet::process_alive(pid)) << "tun2socks " << pid << " left running";
  }

  void set(const char* name, const std::string& value) { switches.push_back(std::make_unique<test::ScopedEnv>(name, value)); }

  LaunchConfig config(bool wintun) const {
    LaunchConfig c;
    c.useWintunTunnel = wintun;
    c.socksPort = port;
    c.roomId = "  room-7 \t";
    c.keyHex = " 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
    return c;
  }

  std::vector<std::string> logs() const {
    auto lines = stack_logs(state);
    return lines ? *lines : std::vector<std::string>{};
  }
  // Whether the journal holds this line `times` times within a generous bound (the children's
  // output reaches it through reader threads).
  bool journal_gets(const std::string& line, std::ptrdiff_t times = 1) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      const auto now = logs();
      if (std::count(now.begin(), now.end(), line) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::vector<std::string> system_lines() const {
    std::vector<std::string> out;
    for (const auto& l : logs())
      if (l.starts_with("[system] ")) out.push_back(l);
    return out;
  }
  // Process IDs from the "Started {label} (pid=N)" lines.
  std::vector<std::uint32_t> started_pids(const std::string& label) const {
    std::vector<std::uint32_t> pids;
    const std::regex line("\\[system\\] Started " + label + " \\(pid=(\\d+)\\)");
    for (const auto& l : logs())
      if (std::smatch m; std::regex_match(l, m, line)) pids.push_back(static_cast<std::uint32_t>(std::stoul(m[1])));
    return pids;
  }
  // `as_the_system_would`: drop what belonged to ended processes first, as the system does once a
  // tunnel's process has ended. Without it the table shows what the product itself gave back.
  std::vector<simnet::Route> routes(bool as_the_system_would = true) const {
    auto s = simnet::load(simnet_file);
    if (!s) ADD_FAILURE() << s.error();
    if (!s) return {};
    if (as_the_system_would) simnet::drop_dead_owners(*s);
    return s->routes;
  }
  std::vector<simnet::ScriptRun> script_runs(std::string_view kind) const {
    std::vector<simnet::ScriptRun> runs;
    if (auto s = simnet::load(simnet_file))
      for (const auto& run : s->script_log)
        if (run.kind == kind) runs.push_back(run);
    return runs;
  }
  // Waits for a stand-in to reach its gate (it writes `<gate>.waiting` there); false after a minute.
  static bool reached(const fs::path& gate) {
    auto waiting = gate;
    waiting += ".waiting";
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(waiting) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(2ms);
    return fs::exists(waiting);
  }
  // Route records left anywhere under the program's state folder.
  std::vector<fs::path> route_records() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tmp.path() / "state", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == ROUTE_RECORD_FILE_NAME) found.push_back(it->path());
    return found;
  }
  // The runtime folder; the protected root above it holds the tunnel lock, which every claim takes.
  bool runtime_touched() const { return fs::exists(tmp.path() / "state" / "runtime"); }
  // Whether another program could take the tunnel lock now.
  bool tunnel_lock_free() const {
    fs::create_directories(tmp.path() / "state");
    auto lock = platform::try_lock_file(tmp.path() / "state" / std::string(TUNNEL_LOCK_FILE_NAME));
    if (!lock) ADD_FAILURE() << lock.error();
    return lock && lock->has_value();
  }

 public:
  // For the failure table's arrangements.
  AppState& state_for_rows() { return state; }
  const fs::path& payload_for_rows() const { return payload; }
  fs::path runtime_for_rows() const { return runtime(); }
  // This account's runtime folder, as the program lays it out.
  fs::path runtime() const { return tmp.path() / "state" / "runtime" / platform::account_folder_name().value() / "payload"; }
  const fs::path& simnet_for_rows() const { return simnet_file; }
  std::uint16_t port_for_rows() const { return port; }
  void set_for_rows(const char* name, const std::string& value) { set(name, value); }
  // This test process plays the other program: it listens on the port before the engine starts.
  void hold_port_for_rows() { squatter.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
};

TEST_F(StartStackTest, BadSettingsAreRefusedBeforeAnythingStarts) {
  struct Case {
    const char* room;
    const char* key;
    const char* message;
  };
  for (const Case& c : {Case{" \t ", "00ff", "Room ID is required"}, Case{"", "", "Room ID is required"},
                        Case{"room", "\xE2\x80\x83 ", "Key is required"}}) {
    LaunchConfig cfg = config(false);
    cfg.roomId = c.room;
    cfg.keyHex = c.key;
    auto r = start_stack(state, app, cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_TRUE(logs().empty());
  EXPECT_FALSE(runtime_touched());
}

TEST_F(StartStackTest, SocksOnlyStackCarriesTrafficAndStopsClean) {
  GreetingServer target;
  auto status = start_stack(state, app, config(false));
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->running);
  EXPECT_FALSE(status->tun2socksPid);
  ASSERT_TRUE(status->tavrelPid);
  const auto pid = *status->tavrelPid;
  EXPECT_TRUE(simnet::process_alive(pid));

  const fs::path engine = runtime() / "tavrel" / "tavrel.exe";
  const std::vector<std::string> expected{
      "[system] Launching: " + platform::path_text(engine) +
          " --id room-7 -mode cnc --key <hidden> --socks-host 127.0.0.1 --socks-port " + std::to_string(port) + " --debug",
      "[system] Started tavrel (pid=" + std::to_string(pid) + ")",
      "[system] Wintun disabled, running in SOCKS-only mode",
  };
  EXPECT_EQ(system_lines(), expected);
  for (const auto& l : logs()) EXPECT_EQ(l.find("0123456789abcdef"), std::string::npos) << "key leaked: " << l;

  EXPECT_EQ(text_or_error(test::fetch_through_socks(port, target.port())), "hello through the tunnel\n");
  EXPECT_EQ(check_stack(state).value(), *status);
#ifdef _WIN32
  // The engine parses what arrives from the network: it runs without administrator rights.
  EXPECT_TRUE(journal_gets("[tavrel] rights: Administrators deny-only")) << testing::PrintToString(logs());
#endif

  // A second start while this one runs is refused and starts nothing.
  auto again = start_stack(state, app, config(false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Stack already running. Stop first.");
  EXPECT_EQ(started_pids("tavrel").size(), 1u);

  auto stopped = stop_stack_now(state);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(stopped->running);
  EXPECT_FALSE(simnet::process_alive(pid));
}

// A second start while the first is still waiting for its engine: the engine's gate holds the
// first start in its readiness wait, so the two overlap every time, however slow the machine.
TEST_F(StartStackTest, OverlappingStartsLaunchOneEngine) {
  const fs::path gate = tmp.path() / "listen-gate";
  set("NIMBRA_FAKE_ENGINE_LISTEN_AFTER", platform::path_text(gate));
  std::expected<StackStatus, std::string> first;
  std::thread a([&] { first = start_stack(state, app, config(false)); });
  const bool held = reached(gate);
  const bool first_in_progress = state.lock().value()->start_in_progress;
  const auto second = start_stack(state, app, config(false));
  write_file(gate, "");
  a.join();

  ASSERT_TRUE(held) << "the first start's engine never reached its gate";
  EXPECT_TRUE(first_in_progress) << "the second start did not overlap the first";
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Stack already running. Stop first.");
  ASSERT_EQ(started_pids("tavrel"), std::vector<std::uint32_t>{*first->tavrelPid});
  EXPECT_EQ(check_stack(state).value(), *first);
}

// Only one program of ours runs a stack at a time: a second state over the same protected folder
// plays the other program. It is refused from the first one's claim on, while that start is still
// waiting for its engine, and until the first lets go: by a stop, or by the status check that finds
// its engine ended. Nothing of the refused start runs.
TEST_F(StartStackTest, OneProgramAtATimeRunsAStack) {
  enum class LetGo { stop, engine_ends };
  for (const LetGo way : {LetGo::stop, LetGo::engine_ends}) {
    SCOPED_TRACE(way == LetGo::stop ? "stop" : "engine ends");
    std::optional<test::ScopedEnv> lifetime;
    if (way == LetGo::engine_ends) lifetime.emplace("NIMBRA_FAKE_ENGINE_LIFETIME_MS", "3000");
    // The engine's gate holds the first start in its wait while the other program tries.
    const fs::path gate = tmp.path() / (way == LetGo::stop ? "gate-stop" : "gate-engine-ends");
    test::ScopedEnv held_endpoint("NIMBRA_FAKE_ENGINE_LISTEN_AFTER", platform::path_text(gate));
    AppState other;
    LaunchConfig other_config = config(false);
    other_config.socksPort = unused_loopback_port();

    std::expected<StackStatus, std::string> first;
    std::thread starter([&] { first = start_stack(state, app, config(false)); });
    // A start that never runs its engine (it failed first) is reported, not waited on for ever.
    const bool held = reached(gate);
    const bool first_in_progress = state.lock().value()->start_in_progress;
    auto while_starting = start_stack(other, app, other_config);
    write_file(gate, "");
    starter.join();
    ASSERT_TRUE(held) << "the first start never reached its engine's gate: "
                      << (first ? "it answered running" : first.error());
    EXPECT_TRUE(first_in_progress) << "the other program's start did not come while the first was starting";
    ASSERT_TRUE(first) << first.error();
    auto while_running = start_stack(other, app, other_config);
    for (const auto* refused : {&while_starting, &while_running}) {
      ASSERT_FALSE(*refused);
      EXPECT_EQ(refused->error(), TUNNEL_HELD_ELSEWHERE);
    }
    EXPECT_TRUE(stack_logs(other).value().empty()) << "the refused start began something";

    if (way == LetGo::stop) {
      ASSERT_TRUE(stop_stack_now(state));
    } else {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (check_stack(state).value().running && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      ASSERT_FALSE(check_stack(state).value().running) << "the engine outlived its 3 s life by a minute";
    }
    auto second = start_stack(other, app, other_config);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->running);
    auto refused_back = start_stack(state, app, config(false));
    ASSERT_FALSE(refused_back);
    EXPECT_EQ(refused_back.error(), TUNNEL_HELD_ELSEWHERE);
    ASSERT_TRUE(stop_stack_now(other));
    EXPECT_TRUE(tunnel_lock_free());
    (void)stop_stack_now(state);
  }
}

// `stack_traffic` as the page calls it, through the program's command table.
class TrafficCommand {
 public:
  TrafficCommand(const AppState& state, const AppHandle& app) : env_{state, app, &pool_} {}
  CommandResult operator()() const { return invoke_and_wait(table_, env_, "stack_traffic", Json::object()); }

 private:
  WorkerPool pool_{1};
  CommandEnv env_;
  CommandTable table_ = product_commands();
};

// Without a Wintun stack no adapter of ours carries the traffic: nothing to measure.
TEST_F(StartStackTest, TrafficIsNullWithoutAWintunStack) {
  const TrafficCommand traffic(state, app);
  auto idle = traffic();
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_TRUE(idle->is_null()) << dump_json(*idle);

  const auto started = start_stack(state, app, config(false));
  ASSERT_TRUE(started) << started.error();
  auto socks_only = traffic();
  ASSERT_TRUE(socks_only) << socks_only.error();
  EXPECT_TRUE(socks_only->is_null()) << dump_json(*socks_only);
}

TEST_F(StartStackTest, TrafficOfAWintunStackIsItsAdaptersCounters) {
  GreetingServer target;
  const TrafficCommand traffic(state, app);
  const auto started = start_stack(state, app, config(true));
  ASSERT_TRUE(started) << started.error();

  auto first = traffic();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->is_object()) << dump_json(*first);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first->items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_number_unsigned()) << dump_json(*first);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"receivedBytes", "sentBytes"}));

  // The simulated adapter is this machine's loopback, which the SOCKS traffic crosses.
  EXPECT_EQ(text_or_error(test::fetch_through_socks(port, target.port())), "hello through the tunnel\n");
  auto second = traffic();
  ASSERT_TRUE(second) << second.error();
  EXPECT_GT((*second)["receivedBytes"].get<std::uint64_t>(), (*first)["receivedBytes"].get<std::uint64_t>());
  EXPECT_GT((*second)["sentBytes"].get<std::uint64_t>(), (*first)["sentBytes"].get<std::uint64_t>());

  ASSERT_TRUE(stop_stack_now(state));
  auto stopped = traffic();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stopped->is_null()) << dump_json(*stopped);
}

TEST_F(StartStackTest, WintunStackRoutesThroughTheAdapterAndGivesEverythingBack) {
  set("NIMBRA_FAKE_ENGINE_PEERS", "203.0.113.7:443,198.51.100.20:3478");
  const auto before = routes();

  auto status = start_stack(state, app, config(true));
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->running && status->tavrelPid && status->tun2socksPid);
  auto during = routes();
  auto has = [&](const std::string& prefix, const std::string& next_hop) {
    return std::any_of(during.begin(), during.end(),
                       [&](const simnet::Route& r) { return r.prefix == prefix && r.next_hop == next_hop; });
  };
  EXPECT_TRUE(has("0.0.0.0/1", "0.0.0.0")) << simnet::route_table_diff(before, during);
  EXPECT_TRUE(has("128.0.0.0/1", "0.0.0.0"));
  EXPECT_TRUE(has("203.0.113.7/32", "192.168.1.1"));
  EXPECT_TRUE(has("198.51.100.20/32", "192.168.1.1"));

  // The sequence's own lines, in order, around those of the route configuration.
  auto lines = system_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("[system] Launching: "));
  EXPECT_EQ(lines[1], "[system] Started tavrel (pid=" + std::to_string(*status->tavrelPid) + ")");
  EXPECT_EQ(lines[2], "[system] Started tun2socks (pid=" + std::to_string(*status->tun2socksPid) + ")");
  EXPECT_TRUE(lines.back().starts_with("[system] Configured Wintun routes (adapter=tavrel, bypass_ips=")) << lines.back();

  ASSERT_TRUE(stop_stack_now(state));
  EXPECT_EQ(simnet::route_table_diff(before, routes()), "");

  // tun2socks ending on its own: the next status poll gives the routes back.
  auto restarted = start_stack(state, app, config(true));
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_NE(simnet::route_table_diff(before, routes()), "");
  ASSERT_TRUE(test::hard_kill(*restarted->tun2socksPid));
  std::optional<StackStatus> polled;
  for (int i = 0; i < 200 && (!polled || polled->running); ++i) {
    std::this_thread::sleep_for(50ms);
    polled = check_stack(state).value();
  }
  ASSERT_TRUE(polled && !polled->running);
  EXPECT_EQ(polled->tavrelPid, restarted->tavrelPid);
  EXPECT_EQ(simnet::route_table_diff(before, routes()), "");
}

// A child that ends on its own is noticed without any command: nobody asks for the status, yet
// the watch that the start command set up writes the journal line and gives the routes back, as a
// status check would (with reconnecting turned off). The wait below reads the record and the journal, never the status.
TEST_F(StartStackTest, AChildsEndIsNoticedWithoutAnyCommand) {
  struct Case {
    const char* name;
    bool wintun;
    bool engine_ends;  // else tun2socks
  };
  for (const Case c : {Case{"SOCKS-only, the engine ends", false, true}, Case{"Wintun, tun2socks ends", true, false},
                       Case{"Wintun, the engine ends", true, true}}) {
    SCOPED_TRACE(c.name);
    const auto before = routes(false);
    const std::size_t earlier_lines = system_lines().size();  // the journal runs on across the cases
    WorkerPool pool{2};
    const CommandEnv env{state, app, &pool};
    const CommandTable table = product_commands();
    LaunchConfig settings = config(c.wintun);
    settings.reconnect = false;  // the stack comes down, as without the setting
    auto started = invoke_and_wait(table, env, "start_stack", Json{{"config", to_json(settings)}});
    ASSERT_TRUE(started) << started.error();
    const auto pid = (*started)[c.engine_ends ? "tavrelPid" : "tun2socksPid"].get<std::uint32_t>();
    const std::string exited = std::string("[system] ") + (c.engine_ends ? "tavrel" : "tun2socks") + " exited: ";
    ASSERT_TRUE(test::hard_kill(pid));

    // Done once the journal says the child exited, in Wintun mode that the routes are back (the
    // record lets go of them before they are given back), and the reaction's mark is gone: it is
    // cleared last, after the tunnel lock has been let go.
    const auto noticed = [&] {
      auto lines = system_lines();
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(earlier_lines, lines.size())));
      const auto said = [&](std::string_view start) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
      };
      auto record = state.lock().value();
      return said(exited) && (!c.wintun || said("[system] Restored system routes")) && !record->wintun_routes &&
             !record->leak_guard && !record->watch && (!(c.engine_ends && !c.wintun) || !record->tunnel_lock) &&
             record->stops_in_progress == 0;
    };
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!noticed() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(noticed()) << "no reaction to the child's end: " << testing::PrintToString(system_lines());
    // A tun2socks that died took its adapter's routes with it, as Windows drops a Wintun adapter's;
    // with tun2socks still running, the product itself must have removed them.
    EXPECT_EQ(simnet::route_table_diff(before, routes(/*as_the_system_would=*/!c.engine_ends)), "")
        << "the routes were not given back";
    if (c.engine_ends && !c.wintun) {
      EXPECT_TRUE(tunnel_lock_free()) << "the tunnel stayed taken";
    }

    ASSERT_TRUE(stop_stack_now(state));
  }
}

// The uplink moves while a stack runs and nobody calls a command: the watch notices the change of
// the simulated network, and a Wintun stack's bypass routes go through the new gateway, recorded
// in the slot and on disk; a SOCKS-only stack only notes it. A stop then leaves the network as
// it is after the change.
TEST_F(StartStackTest, ANewUplinkIsFollowedWithoutAnyCommand) {
  set("NIMBRA_FAKE_ENGINE_PEERS", "203.0.113.7:443");
  for (const bool wintun : {true, false}) {
    SCOPED_TRACE(wintun ? "Wintun" : "SOCKS-only");
    ASSERT_TRUE(simnet::save(simnet_file, simnet::home_network()));
    const std::size_t earlier_lines = system_lines().size();
    std::uint32_t wifi = 0;
    const auto to_wifi = [&](simnet::State& s) {
      if (wifi == 0) wifi = simnet::fresh_if_index(s);
      simnet::Adapter adapter;
      adapter.name = "Wi-Fi";
      adapter.if_index = wifi;
      adapter.ipv4 = {{"10.0.0.5", 24}};
      s.adapters.push_back(adapter);
      std::erase_if(s.routes, [](const simnet::Route& r) { return r.prefix == "0.0.0.0/0"; });
      s.routes.push_back({"0.0.0.0/0", "10.0.0.1", wifi, 0, "ActiveStore"});
    };
    simnet::State expected = simnet::load(simnet_file).value();
    {
      auto record = state.lock().value();
      record->route_record_root = tmp.path() / "state";
      record->route_record_file = tmp.path() / "state" / "runtime" / "records" / std::string(ROUTE_RECORD_FILE_NAME);
    }
    WorkerPool pool{2};
    const CommandEnv env{state, app, &pool};
    auto started = invoke_and_wait(product_commands(), env, "start_stack", Json{{"config", to_json(config(wintun))}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(simnet::update(simnet_file, to_wifi));
    to_wifi(expected);

    const std::string said = wintun ? "[system] Network changed: bypass routes now go through 10.0.0.1 (interface " +
                                          std::to_string(wifi) + ")"
                                    : "[system] Network changed: a SOCKS-only stack has no routes to re-point";
    const auto followed = [&] {
      auto lines = system_lines();
      const bool seen = std::find(lines.begin() + static_cast<std::ptrdiff_t>(std::min(earlier_lines, lines.size())),
                                  lines.end(), said) != lines.end();
      return seen && !state.lock().value()->route_follow_up;
    };
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!followed() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(followed()) << "the change was not followed: " << testing::PrintToString(system_lines());

    if (wintun) {
      const auto slot = state.lock().value()->wintun_routes;
      ASSERT_TRUE(slot);
      EXPECT_EQ(slot->gateway, "10.0.0.1");
      EXPECT_EQ(slot->gateway_if_index, wifi);
      EXPECT_NE(std::ranges::find(slot->bypass_ips, "203.0.113.7"), slot->bypass_ips.end());
      const auto records = route_records();
      ASSERT_EQ(records.size(), 1u);
      const auto on_disk = decode_route_record(test::read_file(records[0]));
      ASSERT_TRUE(on_disk) << on_disk.error();
      EXPECT_EQ(on_disk->routes, *slot);
      for (const auto& r : routes())
        if (r.prefix.ends_with("/32")) EXPECT_EQ(r.next_hop, "10.0.0.1") << r.prefix << " stayed on the old uplink";
    }
    ASSERT_TRUE(stop_stack_now(state));
    EXPECT_EQ(simnet::route_table_diff(expected.routes, routes()), "");
  }
}

// After a resume the uplink is looked up again, with no change event needed; an uplink that did
// not move leaves every route where it was.
TEST_F(StartStackTest, AResumeLooksForTheUplinkAgain) {
  set("NIMBRA_FAKE_ENGINE_PEERS", "203.0.113.7:443");
  WorkerPool pool{2};
  const CommandEnv env{state, app, &pool};
  auto started = invoke_and_wait(product_commands(), env, "start_stack", Json{{"config", to_json(config(true))}});
  ASSERT_TRUE(started) << started.error();
  const auto applied = routes(false);
  ASSERT_TRUE(simnet::update(simnet_file, [](simnet::State& s) { s.resumes += 1; }));

  const auto looked = [&] { return !script_runs(simnet::kind::UPLINK).empty() && !state.lock().value()->route_follow_up; };
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!looked() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(looked()) << "no discovery after the resume: " << testing::PrintToString(system_lines());
  EXPECT_EQ(simnet::route_table_diff(applied, routes(false)), "");
  EXPECT_TRUE(check_stack(state).value().running);
}

// A child that ends while a network follow-up holds the routes: the watch's status check takes the
// child out but leaves the routes to the follow-up, which must hand a status check to the pool when
// it is done. Nobody polls here (reconnecting off), so only that check can give everything back.
TEST_F(StartStackTest, AChildsEndDuringAFollowUpIsDealtWithOnceTheFollowUpEnds) {
  set("NIMBRA_FAKE_ENGINE_PEERS", "203.0.113.7:443");
  const auto before = routes();
  WorkerPool pool{2};
  const CommandEnv env{state, app, &pool};
  LaunchConfig settings = config(true);
  settings.reconnect = false;
  auto started = invoke_and_wait(product_commands(), env, "start_stack", Json{{"config", to_json(settings)}});
  ASSERT_TRUE(started) << started.error();

  // The follow-up of a resume is held at its first look for the uplink.
  const fs::path gate = tmp.path() / "uplink-gate";
  set("NIMBRA_FAKE_POWERSHELL_GATE", std::string(simnet::kind::UPLINK) + "=" + platform::path_text(gate));
  ASSERT_TRUE(simnet::update(simnet_file, [](simnet::State& s) { s.resumes += 1; }));
  const bool held = reached(gate);
  if (!held) write_file(gate, "");  // a follow-up that comes late must not wait for ever
  ASSERT_TRUE(held) << "no follow-up reached the uplink's discovery";
  EXPECT_TRUE(state.lock().value()->route_follow_up);

  ASSERT_TRUE(test::hard_kill((*started)["tun2socksPid"].get<std::uint32_t>()));
  const auto said = [&](std::string_view start) {
    const auto lines = system_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  const auto wait_until = [](const auto& done) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    return done();
  };
  const bool taken_out = wait_until([&] { return said("[system] tun2socks exited: "); });
  const bool routes_left = static_cast<bool>(state.lock().value()->wintun_routes);
  write_file(gate, "");
  ASSERT_TRUE(taken_out) << "the watch did not notice tun2socks' end: " << testing::PrintToString(system_lines());
  EXPECT_TRUE(routes_left) << "the routes were taken from under the follow-up";

  const auto given_back = [&] {
    if (!said("[system] Restored system routes")) return false;
    auto record = state.lock().value();
    return !record->route_follow_up && !record->wintun_routes && !record->leak_guard && record->stops_in_progress == 0;
  };
  ASSERT_TRUE(wait_until(given_back)) << "nothing was given back after the follow-up: " << testing::PrintToString(system_lines());
  EXPECT_EQ(simnet::route_table_diff(before, routes()), "");
}

// With reconnecting on, a child that ends on its own is started again after the first pause,
// while the routes and the leak guard stay where they are; the journal says so both times. A
// SOCKS-only stack starts only its engine again.
TEST_F(StartStackTest, AChildThatEndsIsStartedAgainWhileRoutesAndGuardStay) {
  set("NIMBRA_TEST_RECONNECT_SECOND_MS", "20");
  set("NIMBRA_FAKE_ENGINE_PEERS", "203.0.113.7:443");
  struct Row {
    const char* name;
    bool wintun;
    bool engine_ends;  // else tun2socks
    bool resume;       // it ended during sleep, and the machine resumes
  };
  for (const Row row : {Row{"tun2socks ends", true, false, false}, Row{"the engine ends", true, true, false},
                        Row{"tun2socks ended during sleep", true, false, true},
                        Row{"SOCKS-only, the engine ends", false, true, false}}) {
    SCOPED_TRACE(row.name);
    const bool engine_ends = row.engine_ends;
    const std::string label = engine_ends ? "tavrel" : "tun2socks";
    const std::size_t earlier_lines = system_lines().size();
    [[maybe_unused]] const std::string restricted_engine = "[tavrel] rights: Administrators deny-only";
    [[maybe_unused]] const auto earlier_restricted = std::ranges::count(logs(), restricted_engine);
    {
      auto record = state.lock().value();
      record->route_record_root = tmp.path() / "state";
      record->route_record_file = tmp.path() / "state" / "runtime" / "records" / std::string(ROUTE_RECORD_FILE_NAME);
    }
    WorkerPool pool{2};
    const CommandEnv env{state, app, &pool};
    auto started = invoke_and_wait(product_commands(), env, "start_stack", Json{{"config", to_json(config(row.wintun))}});
    ASSERT_TRUE(started) << started.error();
    const auto pid = (*started)[engine_ends ? "tavrelPid" : "tun2socksPid"].get<std::uint32_t>();
    const auto bypass_before = std::ranges::count_if(routes(false), [](const simnet::Route& r) { return r.prefix.ends_with("/32"); });
    ASSERT_TRUE(test::hard_kill(pid));
    if (row.resume) ASSERT_TRUE(simnet::update(simnet_file, [](simnet::State& s) { s.resumes += 1; }));

    bool guard_dropped = false;
    const auto back = [&] {
      // The page keeps polling meanwhile: its status checks must leave the ended child to the reconnect.
      (void)check_stack(state);
      auto lines = system_lines();
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(earlier_lines, lines.size())));
      const auto said = [&](std::string_view start) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
      };
      auto record = state.lock().value();
      // The product's own guard (under Wine the filtering stand-in's session) stays in its slot.
      if (row.wintun && !record->leak_guard) guard_dropped = true;
      return said("[system] " + label + " exited: ") && said("[system] Reconnected") && !record->reconnecting &&
             current_status(*record).running;
    };
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!back() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(back()) << "not started again: " << testing::PrintToString(system_lines());
    const auto lines = system_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with("[system] " + label + " exited: ") && l.ends_with("; reconnecting in 1 s");
    })) << testing::PrintToString(lines);
    EXPECT_FALSE(guard_dropped) << "the leak guard was off during the reconnect";

    const auto status = check_stack(state).value();
    EXPECT_TRUE(status.running);
    EXPECT_FALSE(status.reconnecting);
    const auto now_pid = engine_ends ? status.tavrelPid : status.tun2socksPid;
    ASSERT_TRUE(now_pid);
    EXPECT_NE(*now_pid, pid);
    if (!row.wintun) {
      EXPECT_FALSE(status.tun2socksPid);
      EXPECT_FALSE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(earlier_lines, lines.size())),
                               lines.end(), [](const std::string& l) { return l.starts_with("[system] Started tun2socks"); }))
          << "a SOCKS-only stack got a tun2socks: " << testing::PrintToString(lines);
    } else {
      ASSERT_TRUE(status.tavrelPid && status.tun2socksPid);
      // The new adapter carries the split routes again; the bypass routes never left.
      const auto table = routes();
      EXPECT_EQ(std::ranges::count_if(table, [](const simnet::Route& r) { return r.prefix == "0.0.0.0/1" || r.prefix == "128.0.0.0/1"; }), 2);
      EXPECT_EQ(std::ranges::count_if(table, [](const simnet::Route& r) { return r.prefix.ends_with("/32"); }), bypass_before);
      // The record on disk names both running children, the one started again and the one that
      // kept running, so a crash now ends the right ones.
      const auto records = route_records();
      ASSERT_EQ(records.size(), 1u);
      const auto on_disk = decode_route_record(test::read_file(records[0]));
      ASSERT_TRUE(on_disk) << on_disk.error();
      std::vector<std::pair<std::string, std::uint32_t>> recorded;
      for (const auto& p : on_disk->children) recorded.emplace_back(p.label, p.pid);
      std::ranges::sort(recorded);
      const std::vector<std::pair<std::string, std::uint32_t>> running = {{"tavrel", *status.tavrelPid},
                                                                         {"tun2socks", *status.tun2socksPid}};
      EXPECT_EQ(recorded, running) << test::read_file(records[0]);
    }
#ifdef _WIN32
    // The engine started again runs without administrator rights too.
    if (engine_ends) {
      EXPECT_TRUE(journal_gets(restricted_engine, earlier_restricted + 2)) << testing::PrintToString(logs());
      const auto all = logs();
      EXPECT_EQ(std::count(all.begin(), all.end(), "[tavrel] rights: Administrators enabled"), 0);
    }
#endif
    ASSERT_TRUE(stop_stack_now(state));
    EXPECT_FALSE(state.lock().value()->reconnecting);
  }
}

// Five quick deaths use up the tries, as do five tries that fail: the journal says why, and the
// stack comes down as a status check brings it down.
TEST_F(StartStackTest, ReconnectGivesUpAfterFiveTries) {
  set("NIMBRA_TEST_RECONNECT_SECOND_MS", "20");
  for (const bool restarts_fail : {false, true}) {
    SCOPED_TRACE(restarts_fail ? "every restart fails" : "six quick deaths");
    ASSERT_TRUE(simnet::save(simnet_file, simnet::home_network()));
    const auto before = routes();
    const std::size_t earlier_lines = system_lines().size();
    WorkerPool pool{2};
    const CommandEnv env{state, app, &pool};
    auto started = invoke_and_wait(product_commands(), env, "start_stack", Json{{"config", to_json(config(true))}});
    ASSERT_TRUE(started) << started.error();
    std::optional<test::ScopedEnv> failing;
    if (restarts_fail) failing.emplace("NIMBRA_FAKE_TUN2SOCKS_EXIT_CODE", "3");

    const auto lines_since = [&] {
      auto lines = system_lines();
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(earlier_lines, lines.size())));
      return lines;
    };
    const auto gave_up = [&] {
      const auto lines = lines_since();
      return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("[system] Reconnect gave up after "); });
    };
    const auto give_up_at = std::chrono::steady_clock::now() + 120s;
    std::uint32_t last_killed = 0;
    while (!gave_up() && std::chrono::steady_clock::now() < give_up_at) {
      // Each tun2socks that runs whole is ended again at once.
      std::optional<std::uint32_t> running;
      if (auto record = state.lock().value(); record->tun2socks_child && !record->reconnecting)
        running = child_pid(*record->tun2socks_child);
      if (running && *running != last_killed && (!restarts_fail || last_killed == 0)) {
        ASSERT_TRUE(test::hard_kill(*running));
        last_killed = *running;
      }
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(gave_up()) << testing::PrintToString(system_lines());
    const auto lines = lines_since();
    const std::string last = restarts_fail ? "tun2socks exited immediately: exit code: 3" : "tun2socks exited: ";
    const std::string gave_up_after = "[system] Reconnect gave up after 5 tries: ";
    const auto gave_up_line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(gave_up_after); });
    ASSERT_NE(gave_up_line, lines.end());
    EXPECT_TRUE(gave_up_line->starts_with(gave_up_after + last)) << testing::PrintToString(lines);
    if (!restarts_fail) {
      // The death that used up the tries has its own line just before, as every death before it.
      ASSERT_NE(gave_up_line, lines.begin());
      EXPECT_EQ(*(gave_up_line - 1), "[system] " + gave_up_line->substr(gave_up_after.size())) << testing::PrintToString(lines);
    }
    // Given back as after a status check: routes, guard, nothing reconnecting.
    const auto settled = [&] {
      auto record = state.lock().value();
      return !record->wintun_routes && !record->leak_guard && !record->reconnecting && record->stops_in_progress == 0;
    };
    while (!settled() && std::chrono::steady_clock::now() < give_up_at) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(settled());
    EXPECT_EQ(simnet::route_table_diff(before, routes()), "");
    EXPECT_FALSE(check_stack(state).value().running);
    ASSERT_TRUE(stop_stack_now(state));
  }
}

// A stop while a reconnect waits for its next try cancels it: nothing starts again afterwards,
// and everything is given back at once, not after the pause.
TEST_F(StartStackTest, AStopDuringAReconnectCancelsIt) {
  set("NIMBRA_TEST_RECONNECT_SECOND_MS", "600000");  // the first pause would last ten minutes
  const auto before = routes();
  WorkerPool pool{2};
  const CommandEnv env{state, app, &pool};
  auto started = invoke_and_wait(product_commands(), env, "start_stack", Json{{"config", to_json(config(true))}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(test::hard_kill((*started)["tun2socksPid"].get<std::uint32_t>()));
  const auto reconnecting = [&] { return state.lock().value()->reconnecting; };
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!reconnecting() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(reconnecting());
  EXPECT_TRUE(check_stack(state).value().reconnecting);
  EXPECT_TRUE(state.lock().value()->wintun_routes) << "the routes stay while it reconnects";

  const auto stopped = stop_stack_now(state);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(stopped->running);
  EXPECT_FALSE(stopped->reconnecting);
  pool.drain();  // the reconnect, woken by the stop, has ended
  EXPECT_EQ(started_pids("tun2socks").size(), 1u) << "tun2socks was started again after the stop";
  EXPECT_EQ(simnet::route_table_diff(before, routes()), "");
  EXPECT_FALSE(state.lock().value()->reconnecting);
}

// A start that arrives while a stop is still giving back routes and stopping children waits for
// that stop: nothing of it begins before the old engine is stopped, and the routes it makes (the
// same bypass addresses as before) are all in place afterwards.
TEST_F(StartStackTest, AStartDuringAStopWaitsForIt) {
  set("NIMBRA_FAKE_ENGINE_PEERS", "203.0.113.7:443");
  set("NIMBRA_FAKE_ENGINE_IGNORE_TERM", "1");  // the stop then spends 2 s before taskkill
  const auto before = routes();
  auto first = start_stack(state, app, config(true));
  ASSERT_TRUE(first) << first.error();
  const auto first_routes = routes();

  // The stop is held in its restoration (the interface clean-up script waits at a gate): the slots
  // are empty and the state says stopped, while the stop is provably still at work.
  const fs::path gate = tmp.path() / "cleanup-gate";
  set("NIMBRA_FAKE_POWERSHELL_GATE", std::string(simnet::kind::INTERFACE_CLEANUP) + "=" + platform::path_text(gate));
  std::expected<StackStatus, std::string> stopped, second;
  std::thread stopper([&] { stopped = stop_stack_now(state); });
  const bool held = reached(gate);
  std::atomic<bool> calling{false};
  int stops_at_the_call = 0;
  bool slots_empty_at_the_call = false;
  std::thread starter([&] {
    {
      auto record = state.lock().value();
      stops_at_the_call = record->stops_in_progress;
      slots_empty_at_the_call = !record->engine_child && !record->tun2socks_child;
    }
    calling = true;
    second = start_stack(state, app, config(true));
  });
  // The gate opens only once the second start is under way; the stop then still has to end both
  // children (the engine ignores its polite request for 2 s), while the start reaches its wait at once.
  while (!calling) std::this_thread::sleep_for(1ms);
  write_file(gate, "");
  stopper.join();
  starter.join();
  ASSERT_TRUE(held) << "the stop never reached the interface clean-up";
  EXPECT_EQ(stops_at_the_call, 1) << "the second start was not called during the stop";
  EXPECT_TRUE(slots_empty_at_the_call);

  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->running);
  const auto lines = system_lines();
  const auto at = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  const auto stopped_old = at("[system] Stopped tavrel (pid=" + std::to_string(*first->tavrelPid) + ")");
  const auto started_new = at("[system] Started tavrel (pid=" + std::to_string(*second->tavrelPid) + ")");
  ASSERT_LT(stopped_old, static_cast<std::ptrdiff_t>(lines.size()));
  ASSERT_LT(started_new, static_cast<std::ptrdiff_t>(lines.size()));
  EXPECT_LT(stopped_old, started_new) << "the second start began while the stop was running";
  // The adapter (and its split routes) is new; the bypass routes are the same ones again.
  const auto bypass = [](std::vector<simnet::Route> all) {
    std::erase_if(all, [](const simnet::Route& r) { return !r.prefix.ends_with("/32"); });
    return all;
  };
  ASSERT_FALSE(bypass(first_routes).empty());
  EXPECT_EQ(simnet::route_table_diff(bypass(first_routes), bypass(routes())), "")
      << "the new start's bypass routes are not all in place";

  ASSERT_TRUE(stop_stack_now(state));
  EXPECT_EQ(simnet::route_table_diff(before, routes()), "");
}

#ifndef _WIN32  // the guard's record in the simulated network is the POSIX side's; platform_tests check the Windows filters
// The leak guard (on Linux only its record in the simulated network) is on exactly while a Wintun
// stack's routes are in place: from the interface script until the stop, or the status poll that
// finds tun2socks gone, has given them back. Turned off in the settings, it stays off.
TEST_F(StartStackTest, LeakGuardIsOnWhileTheTunnelRoutesAreAndOnlyWhenAskedFor) {
  const auto guard_in_network = [&] {
    auto s = simnet::load(simnet_file).value();
    simnet::drop_dead_owners(s);
    return s.leak_guard;
  };
  const auto position = [&](std::string_view text) {
    const auto lines = system_lines();
    return std::find(lines.begin(), lines.end(), "[system] " + std::string(text)) - lines.begin();
  };
  const std::string on = "Leak guard on: IPv6 and DNS outside the tunnel are blocked";

  // A profile saved before the setting existed starts with the guard on.
  write_file(tmp.path() / "config" / "profile.json",
        R"({"useWintunTunnel":true,"roomId":"room-7","keyHex":"00ff","socksPort":)" + std::to_string(port) + "}");
  const auto older = load_profile(app);
  ASSERT_TRUE(older) << older.error();
  ASSERT_TRUE(older->leakGuard);
  auto status = start_stack(state, app, *older);
  ASSERT_TRUE(status) << status.error();
  const auto guard = guard_in_network();
  ASSERT_TRUE(guard) << "no leak guard while the tunnel runs";
  const auto network = simnet::load(simnet_file).value();
  const auto adapter = simnet::find_adapter_by_name(network, "tavrel");
  ASSERT_TRUE(adapter);
  EXPECT_EQ(guard->tunnel_if_index, adapter->if_index);
  EXPECT_EQ(guard->permitted_programs,
            (std::vector<std::string>{platform::path_text(runtime() / "tavrel" / "tavrel.exe"),
                                      platform::path_text(runtime() / "tun2socks" / "tun2socks.exe")}));
  EXPECT_EQ(guard->socks_port, port) << "the guard keeps the port of this start";
  EXPECT_LT(position("Started tun2socks (pid=" + std::to_string(*status->tun2socksPid) + ")"), position(on));
  EXPECT_LT(position(on), position("Configured Wintun routes (adapter=tavrel, bypass_ips=0)"));

  ASSERT_TRUE(stop_stack_now(state));
  EXPECT_FALSE(guard_in_network());
  EXPECT_LT(position("Leak guard off"), position("Stopped tun2socks (pid=" + std::to_string(*status->tun2socksPid) + ")"));

  // Off in the settings: said so, and nothing is recorded.
  LaunchConfig without = config(true);
  without.leakGuard = false;
  ASSERT_TRUE(start_stack(state, app, without));
  EXPECT_FALSE(guard_in_network());
  EXPECT_LT(position("Leak guard disabled in settings"), static_cast<std::ptrdiff_t>(system_lines().size()));
  ASSERT_TRUE(stop_stack_now(state));
  const auto lines = system_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[system] Leak guard off"), 1) << "no guard, nothing switched off";

  // tun2socks ending on its own: the status poll that gives the routes back ends the guard too.
  auto restarted = start_stack(state, app, config(true));
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_TRUE(guard_in_network());
  ::kill(static_cast<pid_t>(*restarted->tun2socksPid), SIGKILL);
  std::optional<StackStatus> polled;
  for (int i = 0; i < 200 && (!polled || polled->running); ++i) {
    std::this_thread::sleep_for(50ms);
    polled = check_stack(state).value();
  }
  ASSERT_TRUE(polled && !polled->running);
  EXPECT_FALSE(guard_in_network());
}

// A guard that cannot be set up fails the start after the interface script and before any bypass
// route; the failure table checks that everything else is given back.
TEST_F(StartStackTest, AFailingLeakGuardStopsTheStartBeforeTheBypassRoutes) {
  set("NIMBRA_FAKE_ENGINE_PEERS", "203.0.113.7:443");
  ASSERT_TRUE(simnet::update(simnet_file, [](simnet::State& s) {
    s.failures[simnet::kind::LEAK_GUARD] = {1, "", "FwpmFilterAdd0 failed with 0x80320009"};
  }));
  auto result = start_stack(state, app, config(true));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to set up the leak guard: FwpmFilterAdd0 failed with 0x80320009");
  const auto after = simnet::load(simnet_file).value();
  std::vector<std::string> kinds;
  for (const auto& run : after.script_log) kinds.push_back(run.kind);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), simnet::kind::INTERFACE_CONFIG), kinds.end());
  EXPECT_EQ(std::find(kinds.begin(), kinds.end(), simnet::kind::BYPASS_ADD), kinds.end());
  EXPECT_FALSE(after.leak_guard);
}

#endif


// One row per way a start can fail: the message, what must have been stopped and in which order,
// nothing left running, and the route table as it was.
// `both_started`: both children were seen, but tun2socks had ended on its own before the undo, so
// the order in which they ended says nothing about the undo's order.
enum class Undone { nothing, engine, tun2socks_then_engine, both_started };

struct FailureRow {
  std::string name;
  bool wintun;
  std::function<void(StartStackTest&)> arrange;
  // The expected answer; when `prefix` is set only its beginning is fixed (a system error follows).
  std::function<std::string(const StartStackTest&)> message;
  bool prefix;
  Undone undone;
  bool poison_after_tun2socks_starts = false;
  // A journal line the failure must have written; none when unset or empty.
  std::function<std::string(const StartStackTest&)> system_line = {};
  // The interface script ran before the failure: the undo must have run its clean-up itself (the
  // stand-in's tun2socks drops its adapter's routes when it ends, which would hide a missing one).
  bool past_interface_script = false;
};

// A failing row is named, not dumped as bytes.
void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class StartFailure : public StartStackTest, public ::testing::WithParamInterface<FailureRow> {};

void poison(const AppState& state) {
  try {
    auto guard = state.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
}

TEST_P(StartFailure, AnswersItsMessageAndLeavesNothingBehind) {
  const FailureRow& row = GetParam();
  row.arrange(*this);
  if (IsSkipped()) return;
  const auto before = routes(false);

  // Watches the journal for started children and notes the order in which they end.
  std::atomic<bool> done{false};
  std::atomic<int> looks{0};
  std::vector<std::uint32_t> engine_pids, tun2socks_pids, end_order;
#ifdef _WIN32
  test::EndTimes end_times;
#endif
  std::thread watcher([&] {
    bool poisoned = false;
    while (!done) {
      if (!poisoned) {
        auto e = started_pids("tavrel");
        auto t = started_pids("tun2socks");
#ifdef _WIN32
        for (std::size_t i = engine_pids.size(); i < e.size(); ++i) EXPECT_TRUE(end_times.watch(e[i]));
        for (std::size_t i = tun2socks_pids.size(); i < t.size(); ++i) EXPECT_TRUE(end_times.watch(t[i]));
#endif
        if (e.size() > engine_pids.size()) engine_pids = e;
        if (t.size() > tun2socks_pids.size()) tun2socks_pids = t;
        if (row.poison_after_tun2socks_starts && !tun2socks_pids.empty()) {
          poison(state);
          poisoned = true;
        }
      }
      for (const auto& pids : {engine_pids, tun2socks_pids})
        for (auto pid : pids)
          if (std::find(end_order.begin(), end_order.end(), pid) == end_order.end() && !simnet::process_alive(pid))
            end_order.push_back(pid);
      ++looks;
      std::this_thread::sleep_for(2ms);
    }
  });
  auto result = start_stack(state, app, config(row.wintun));
  // One whole look begun after the start answered, however slowly the watcher runs: the children
  // the start stopped are gone by its answer, so that look notes every end.
  for (const int seen = looks; looks < seen + 2;) std::this_thread::sleep_for(2ms);
  done = true;
  watcher.join();
#ifdef _WIN32
  bool tied = false;
  end_order = end_times.order(tied);
  EXPECT_FALSE(tied) << "two children ended at the same recorded time: their order cannot be told";
#endif

  ASSERT_FALSE(result) << "the start succeeded";
  const std::string expected = row.message(*this);
  if (row.prefix) {
    EXPECT_TRUE(result.error().starts_with(expected)) << result.error();
    EXPECT_GT(result.error().size(), expected.size());
  } else {
    EXPECT_EQ(result.error(), expected);
  }

  switch (row.undone) {
    case Undone::nothing:
      EXPECT_TRUE(engine_pids.empty());
      EXPECT_TRUE(tun2socks_pids.empty());
      break;
    case Undone::engine:
      ASSERT_EQ(engine_pids.size(), 1u);
      EXPECT_TRUE(tun2socks_pids.empty());
      break;
    case Undone::tun2socks_then_engine:
      ASSERT_EQ(engine_pids.size(), 1u);
      ASSERT_EQ(tun2socks_pids.size(), 1u);
      EXPECT_EQ(end_order, (std::vector<std::uint32_t>{tun2socks_pids[0], engine_pids[0]}));
      break;
    case Undone::both_started:
      ASSERT_EQ(engine_pids.size(), 1u);
      ASSERT_EQ(tun2socks_pids.size(), 1u);
      break;
  }
  for (auto pid : engine_pids) EXPECT_FALSE(simnet::process_alive(pid));
  for (auto pid : tun2socks_pids) EXPECT_FALSE(simnet::process_alive(pid));
  // No failure is written to the journal, and nothing is recorded.
  for (const auto& l : logs()) EXPECT_EQ(l.find(result.error()), std::string::npos) << l;
  if (const std::string line = row.system_line ? row.system_line(*this) : ""; !line.empty()) {
    const auto lines = system_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << " not in " << testing::PrintToString(lines);
  }
  if (!row.poison_after_tun2socks_starts && row.name != "lock_poisoned_at_check") {
    auto status = check_stack(state);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->running);
    EXPECT_FALSE(status->tavrelPid);
    EXPECT_FALSE(state.lock().value()->start_in_progress);
  }
  // Refusals before the engine file is prepared leave the runtime folder alone.
  if (row.name == "not_elevated" || row.name == "admin_check_cannot_run" || row.name == "lock_poisoned_at_check") {
    EXPECT_FALSE(runtime_touched());
  }
  // What the product gave back, before the system would drop a dead tunnel's routes.
  EXPECT_EQ(simnet::route_table_diff(before, routes(false)), "");
  if (row.past_interface_script) {
    EXPECT_EQ(script_runs(simnet::kind::INTERFACE_CLEANUP).size(), 1u) << "the undo must clean the interface up once";
  } else {
    EXPECT_TRUE(script_runs(simnet::kind::INTERFACE_CONFIG).empty()) << "the row's failure came after the interface script";
  }
  EXPECT_EQ(route_records(), std::vector<fs::path>{}) << "a failed start left its route record";
  EXPECT_TRUE(tunnel_lock_free()) << "a failed start kept the tunnel";
}

void update_network(StartStackTest& t, const std::function<void(simnet::State&)>& change);

void inject(StartStackTest& t, const char* kind, std::string stderr_text) {
  update_network(t, [&](simnet::State& s) { s.failures[kind] = simnet::InjectedFailure{1, "", stderr_text}; });
}

std::string fixed(const char* text) { return text; }

// This test process plays the other program (hold_port_for_rows).
std::string held_by_this_process(const StartStackTest& t) {
  return "SOCKS port " + std::to_string(t.port_for_rows()) + " is held by another program (pid " +
         std::to_string(platform::current_process_id()) + ")";
}

const std::vector<FailureRow>& failure_rows() {
  static const std::vector<FailureRow> rows{
      {"not_elevated", true,
       [](StartStackTest& t) { update_network(t, [](simnet::State& s) { s.elevated = false; }); },
       [](const StartStackTest&) { return std::string(ADMIN_REQUIRED); }, false, Undone::nothing},
      {"admin_check_cannot_run", true, [](StartStackTest& t) { inject(t, simnet::kind::ADMIN_CHECK, "access denied"); },
       [](const StartStackTest&) { return std::string(ADMIN_REQUIRED); }, false, Undone::nothing},
      {"lock_poisoned_at_check", false, [](StartStackTest& t) { poison(t.state_for_rows()); },
       [](const StartStackTest&) { return fixed("state lock poisoned"); }, false, Undone::nothing},
      {"engine_file_not_a_file", false,
       [](StartStackTest& t) {
         fs::remove(t.payload_for_rows() / "tavrel" / "tavrel.exe");
         fs::create_directories(t.payload_for_rows() / "tavrel" / "tavrel.exe");
       },
       [](const StartStackTest& t) {
         return "Embedded tavrel.exe must be a file: " + platform::path_text(t.payload_for_rows() / "tavrel" / "tavrel.exe");
       },
       false, Undone::nothing},
      {"engine_refused_by_the_system", false,
       [](StartStackTest& t) { write_file(t.payload_for_rows() / "tavrel" / "tavrel.exe", "not a program"); },
       [](const StartStackTest&) { return fixed("cannot start tavrel: "); }, true, Undone::nothing},
      {"socks_endpoint_not_ready", false, [](StartStackTest& t) { t.set_for_rows("NIMBRA_FAKE_ENGINE_NEVER_LISTEN", "1"); },
       [](const StartStackTest& t) { return "SOCKS endpoint is not ready on 127.0.0.1:" + std::to_string(t.port_for_rows()); },
       false, Undone::engine},
      // The engine ends before its endpoint opens: the wait gives up then, not after its 12 s.
      {"engine_ends_while_awaited", false, [](StartStackTest& t) { t.set_for_rows("NIMBRA_FAKE_ENGINE_EXIT_CODE", "3"); },
       [](const StartStackTest& t) { return "SOCKS endpoint is not ready on 127.0.0.1:" + std::to_string(t.port_for_rows()); },
       false, Undone::engine, false,
       [](const StartStackTest&) { return fixed("[system] tavrel exited before its SOCKS endpoint was ready: exit code: 3"); }},
      // Another program listens on the port first: the engine cannot bind, the port still answers,
      // and nothing may be routed to that program. The endpoint answers at once, so the owner
      // check, not the engine's own end, decides every time.
      {"foreign_listener_on_the_port", true,
       [](StartStackTest& t) {
         if (test::under_wine()) GTEST_SKIP() << "Wine names no listener's holder, so no stranger can be told apart there";
         t.hold_port_for_rows();
       },
       [](const StartStackTest& t) { return held_by_this_process(t); }, false, Undone::engine},
      // The same in SOCKS-only mode.
      {"foreign_listener_on_the_port_socks_only", false,
       [](StartStackTest& t) {
         if (test::under_wine()) GTEST_SKIP() << "Wine names no listener's holder, so no stranger can be told apart there";
         t.hold_port_for_rows();
       },
       [](const StartStackTest& t) { return held_by_this_process(t); }, false, Undone::engine},
      {"tun2socks_files_missing", true, [](StartStackTest& t) { fs::remove_all(t.payload_for_rows() / "tun2socks"); },
       [](const StartStackTest& t) {
         return "Runtime tun2socks.exe not found: " +
                platform::path_text(t.runtime_for_rows() / "tun2socks" / "tun2socks.exe");
       },
       false, Undone::engine},
      {"tun2socks_refused_by_the_system", true,
       [](StartStackTest& t) { write_file(t.payload_for_rows() / "tun2socks" / "tun2socks.exe", "not a program"); },
       [](const StartStackTest&) { return fixed("cannot start tun2socks: "); }, true, Undone::engine},
      {"tun2socks_exits_while_settling", true,
       [](StartStackTest& t) {
         t.set_for_rows("NIMBRA_FAKE_TUN2SOCKS_EXIT_CODE", "3");
         t.set_for_rows("NIMBRA_FAKE_ENGINE_IGNORE_TERM", "1");
       },
       [](const StartStackTest&) {
         return fixed("tun2socks exited immediately: exit code: 3. Check tun2socks.exe/wintun.dll compatibility.");
       },
       false, Undone::both_started},
      {"route_configuration_fails", true,
       [](StartStackTest& t) {
         inject(t, simnet::kind::ADAPTER_DISCOVERY, "Wintun adapter not found.");
         t.set_for_rows("NIMBRA_FAKE_ENGINE_IGNORE_TERM", "1");
       },
       [](const StartStackTest&) { return fixed("failed to configure Wintun routes: powershell error: Wintun adapter not found."); },
       false, Undone::tun2socks_then_engine},
      {"leak_guard_fails", true,
       [](StartStackTest& t) {
#ifdef _WIN32
         t.set_for_rows("NIMBRA_FAKE_FWPUCLNT_FAIL", "FwpmEngineOpen0=0x80070005");  // the filtering stand-in's
#else
         inject(t, simnet::kind::LEAK_GUARD, "FwpmEngineOpen0 failed with 0x80070005");
#endif
         t.set_for_rows("NIMBRA_FAKE_ENGINE_IGNORE_TERM", "1");
       },
       [](const StartStackTest&) { return fixed("failed to set up the leak guard: FwpmEngineOpen0 failed with 0x80070005"); },
       false, Undone::tun2socks_then_engine, false, {}, true},
      {"lock_poisoned_at_record", true,
       [](StartStackTest& t) {
         t.set_for_rows("NIMBRA_FAKE_ENGINE_IGNORE_TERM", "1");
         t.set_for_rows("NIMBRA_FAKE_ENGINE_PEERS", "203.0.113.7:443");
       },
       [](const StartStackTest&) { return fixed("state lock poisoned"); }, false, Undone::tun2socks_then_engine, true, {},
       true},
  };
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryFailurePoint, StartFailure, ::testing::ValuesIn(failure_rows()),
                         [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

void update_network(StartStackTest& t, const std::function<void(simnet::State&)>& change) {
  auto updated = simnet::update(t.simnet_for_rows(), change);
  if (!updated) ADD_FAILURE() << updated.error();
}

}  // namespace
}  // namespace nimbra
