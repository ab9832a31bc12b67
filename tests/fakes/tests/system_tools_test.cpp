#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/fakes/common/host_loopback.h"
#include "tests/fakes/simnet/simnet.h"
#include "tests/fakes/tests/run_program.h"

namespace nimbra::test {
namespace {

using simnet::State;

std::vector<std::string> short_key_engine_args(std::uint16_t port) {
  return {"--id", "r", "-mode", "cnc", "--key", "k", "--socks-host", "127.0.0.1", "--socks-port", std::to_string(port),
          "--debug"};
}

// The order is part of the contract: the command-line test replaces single entries by index, 1
// being the device, 3 the proxy, 5 the MTU and 7 the UDP time-out.
std::vector<std::string> tun2socks_args(const std::string& device = "tavrel") {
  return {"-device", "tun://" + device, "-proxy", "socks5://127.0.0.1:1080", "-mtu", "1500", "-udp-timeout", "3s",
          "-loglevel", "info"};
}

class SystemTools : public ::testing::Test {
 protected:
  // Runs after the fixture's members are built, so the path exists and the environment already
  // names it when the first network is saved.
  void SetUp() override { ASSERT_TRUE(simnet::save(file, simnet::home_network()).has_value()); }
  State state() { return simnet::load(file).value(); }
  // Polls the state until `ready` holds (the stand-in writes it shortly after it starts).
  bool wait_for(const std::function<bool(const State&)>& ready) {
    // 1200 looks 25 ms apart give a slow machine about 30 seconds.
    for (int i = 0; i < 1200; ++i) {
      if (ready(state())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // The order of these three matters: the path is built from the directory and the environment
  // from the path. On destruction the environment is restored before the directory goes away.
  TempDir dir;
  std::filesystem::path file = dir.path() / "simnet.json";
  ScopedEnv env{{simnet::STATE_ENV, file.string()}};
};

TEST_F(SystemTools, NetstatPrintsTheTableOfLiveRows) {
  auto s = simnet::home_network();
  // Neither added row may be printed: the first is UDP while the command asks for TCP, the second
  // belongs to a process that does not exist. The TIME_WAIT row with PID 0 stays in the table.
  s.connections.push_back({"UDP", "0.0.0.0:53", "*:*", "", 1004, false});
  s.connections.push_back({"TCP", "192.168.1.10:50500", "198.51.100.1:443", "ESTABLISHED", 999999, true});  // owner gone
  ASSERT_TRUE(simnet::save(file, s).has_value());
  const auto r = run_program(fake_program("netstat"), {"-ano", "-p", "tcp"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "\r\nActive Connections\r\n\r\n"
            "  Proto  Local Address          Foreign Address        State           PID\r\n"
            "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1004\r\n"
            "  TCP    127.0.0.1:49670        127.0.0.1:49671        ESTABLISHED     3312\r\n"
            "  TCP    192.168.1.10:50110     140.82.112.21:443      ESTABLISHED     5120\r\n"
            "  TCP    192.168.1.10:50111     52.97.1.2:443          TIME_WAIT       0\r\n");
  EXPECT_EQ(run_program(fake_program("netstat"), {"-an"}).exit_code, 1);
}

TEST_F(SystemTools, EnginePeersShowInNetstatWhileItRuns) {
  ScopedEnv peers{{"NIMBRA_FAKE_ENGINE_PEERS", "203.0.113.7:443,10.0.0.5:3478"}};
  Program engine(fake_program("tavrel.exe"), short_key_engine_args(free_port()));
  // The table in the test above shows the home network's four rows, so a fifth must come from the
  // engine.
  ASSERT_TRUE(wait_for([](const State& s) { return s.connections.size() > 4; }));
  const auto pid = std::to_string(engine.pid());
  const auto running = run_program(fake_program("netstat"), {"-ano", "-p", "tcp"}).out;
  // The space after each port stops ":443" from matching a longer port such as ":4430", and the
  // engine's pid at the end ties each row to this child.
  for (const auto* foreign : {"203.0.113.7:443 ", "10.0.0.5:3478 ", "0.0.0.0:0 ", "127.0.0.1:51000 "})
    EXPECT_TRUE(std::regex_search(running, std::regex(std::string("TCP +[0-9.:]+ +") + foreign + " *[A-Z_]+ +" + pid + "\r\n")))
        << foreign << " in\n" << running;
  // A hard kill leaves the engine no chance to take its rows back, so netstat itself has to leave
  // out rows whose owner is gone.
  engine.kill();
  engine.wait(std::chrono::seconds(30));
  const auto ended = run_program(fake_program("netstat"), {"-ano", "-p", "tcp"}).out;
  EXPECT_EQ(ended.find("203.0.113.7"), std::string::npos) << ended;
}

TEST_F(SystemTools, TaskkillEndsTheWholeTree) {
  ScopedEnv grandchild{{"NIMBRA_FAKE_ENGINE_GRANDCHILD", "1"}, {"NIMBRA_FAKE_ENGINE_NEVER_LISTEN", "1"}};
  Program engine(fake_program("tavrel.exe"), short_key_engine_args(free_port()));
  std::smatch m;
  std::string out;
  // The helper's pid is known just from the engine's output. The match results point into `out`,
  // so the loop stops before reading `out` again once there is a match.
  for (int i = 0; i < 1200 && !std::regex_search(out, m, std::regex("spawned helper pid=([0-9]+)")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    out = engine.out();
  }
  ASSERT_FALSE(m.empty()) << out;
  const auto helper = static_cast<std::uint32_t>(std::stoul(m[1]));
  ASSERT_NE(helper, 0u);
  // The helper must be seen alive first, or its absence later would prove nothing about taskkill.
  ASSERT_TRUE(simnet::process_alive(helper));

  const auto r = run_program(fake_program("taskkill"), {"/PID", std::to_string(engine.pid()), "/T", "/F"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("SUCCESS: The process with PID " + std::to_string(helper) + " (child process of PID " +
                       std::to_string(engine.pid()) + ") has been terminated."),
            std::string::npos)
      << r.out;
  // Waiting also collects the child on Linux; until then its pid would still exist, and the second
  // taskkill below expects it not to be found.
  EXPECT_TRUE(engine.wait(std::chrono::seconds(30)).has_value());
  bool helper_gone = false;
  // The helper is not a child of this process and cannot be waited for, so it is polled for up to
  // 400 * 25 ms = 10 seconds.
  for (int i = 0; i < 400 && !helper_gone; ++i) {
    helper_gone = !simnet::process_alive(helper);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(helper_gone);

  const auto missing = run_program(fake_program("taskkill"), {"/PID", std::to_string(engine.pid()), "/T", "/F"});
  EXPECT_EQ(missing.exit_code, 128);
  EXPECT_EQ(missing.err, "ERROR: The process \"" + std::to_string(engine.pid()) + "\" not found.\r\n");
  EXPECT_EQ(run_program(fake_program("taskkill"), {"/IM", "tavrel.exe", "/F"}).exit_code, 1);
}

TEST_F(SystemTools, Tun2socksHoldsItsAdapterWhileItRuns) {
  const auto before = state();
  {
    Program tun(fake_program("tun2socks.exe"), tun2socks_args());
    ASSERT_TRUE(wait_for([](const State& s) { return simnet::find_adapter_by_name(s, "tavrel") != nullptr; }));
    const auto running = state();
    const auto* a = simnet::find_adapter_by_name(running, "tavrel");
    EXPECT_EQ(a->description, "Wintun Userspace Tunnel");
    // The machine's loopback under the adapter's name: its counters are real ones.
    const auto loopback = nimbra::fakes::host_loopback_index();
    ASSERT_TRUE(loopback);
    EXPECT_EQ(a->if_index, *loopback);
    EXPECT_EQ(a->owner_pid, tun.pid());
#ifndef _WIN32
    tun.request_stop();  // a polite stop: the program takes its adapter away itself
    EXPECT_EQ(tun.wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(state().adapters, before.adapters);
#else
    tun.kill();
    tun.wait(std::chrono::seconds(30));
#endif
  }
  // After a hard kill the adapter vanishes with its process, as Wintun's does.
  {
    Program tun(fake_program("tun2socks.exe"), tun2socks_args());
    ASSERT_TRUE(wait_for([](const State& s) { return simnet::find_adapter_by_name(s, "tavrel") != nullptr; }));
    // A route through the adapter is added so that the check below covers both: adapter and route
    // have to go once the owner is dead.
    simnet::update(file, [](State& s) {
      s.routes.push_back({"0.0.0.0/1", "0.0.0.0", simnet::find_adapter_by_name(s, "tavrel")->if_index, 1, "ActiveStore"});
    });
    tun.kill();
    tun.wait(std::chrono::seconds(30));
  }
  // The killed program could not tidy the file, so dead owners are dropped from this loaded copy
  // before it is compared with the state at the start.
  auto after = state();
  simnet::drop_dead_owners(after);
  EXPECT_EQ(after.adapters, before.adapters);
  EXPECT_EQ(simnet::route_table_diff(before.routes, after.routes), "");
}

TEST_F(SystemTools, Tun2socksSwitchesAndCommandLine) {
  {
    // With an exit code and no lifetime set, the program ends before it touches the network, so
    // the adapters must be unchanged.
    ScopedEnv exit_now{{"NIMBRA_FAKE_TUN2SOCKS_EXIT_CODE", "5"}};
    const auto r = run_program(fake_program("tun2socks.exe"), tun2socks_args());
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(state().adapters, simnet::home_network().adapters);
  }
  {
    // The lifetime of 100000 ms outlasts the polling here and ends the program by itself if the
    // test does not.
    ScopedEnv named{{"NIMBRA_FAKE_TUN2SOCKS_ADAPTER_NAME", "Local Area Connection 3"},
                    {"NIMBRA_FAKE_TUN2SOCKS_ADAPTER_AFTER_LOOKS", "never"},
                    {"NIMBRA_FAKE_TUN2SOCKS_UDP_NOISE", "1"},
                    {"NIMBRA_FAKE_TUN2SOCKS_EXIT_AFTER_MS", "100000"}};
    Program tun(fake_program("tun2socks.exe"), tun2socks_args());
    ASSERT_TRUE(wait_for([](const State& s) { return s.adapters.size() == 3; }));
    // The program appends its adapter, so the last entry is the one it added; "never" is stored as
    // -1.
    const auto a = state().adapters.back();
    EXPECT_EQ(a.name, "Local Area Connection 3");
    EXPECT_EQ(a.looks_until_visible, -1);
    const auto now = state();
    EXPECT_EQ(simnet::find_adapter_by_name(now, a.name), nullptr) << "never visible";
    for (int i = 0; i < 400 && tun.err().find("UDP ASSOCIATE: command not supported") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_NE(tun.err().find("UDP ASSOCIATE: command not supported"), std::string::npos);
  }
  for (const auto& [pos, bad] : std::vector<std::pair<std::size_t, std::string>>{
           {0, "--device"}, {1, "tavrel"}, {1, "tun://"}, {3, "socks5://127.0.0.2:1080"}, {3, "socks5://127.0.0.1:x"},
           {5, "-1"}, {6, "-udp_timeout"}, {7, "5s"}}) {
    auto args = tun2socks_args();
    args[pos] = bad;
    const auto r = run_program(fake_program("tun2socks.exe"), args);
    EXPECT_EQ(r.exit_code, 2) << bad;
    EXPECT_NE(r.err.find("invalid command line"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace nimbra::test
