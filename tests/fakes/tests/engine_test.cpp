#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "platform/net.h"
#include "tests/fakes/tests/run_program.h"
#include "tests/support/socks_client.h"

namespace nimbra::test {
namespace {

using asio::ip::tcp;

std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> engine_args(std::uint16_t port) {
  return {"--id", "room-1", "-mode", "cnc", "--key", std::string(64, 'a'), "--socks-host", "127.0.0.1",
          "--socks-port", std::to_string(port), "--debug"};
}

bool wait_listening(std::uint16_t port, Program& engine) {
  for (int i = 0; i < 600; ++i) {
    if (platform::tcp_connect("127.0.0.1", port, std::chrono::milliseconds(200))) return true;
    if (engine.wait(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A one-connection echo server on 127.0.0.1 that answers each chunk with "echo:" + chunk. It runs
// on its own thread, and stopping it never waits on the peer.
struct EchoServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address_v4("127.0.0.1"), 0}};
  tcp::socket peer{io};
  std::array<char, 256> buf{};
  std::thread thread;

  EchoServer() {
    acceptor.async_accept(peer, [this](std::error_code ec) {
      if (!ec) echo();
    });
    thread = std::thread([this] { io.run_for(std::chrono::minutes(2)); });
  }
  void echo() {
    peer.async_read_some(asio::buffer(buf), [this](std::error_code ec, std::size_t n) {
      if (ec) return;
      auto reply = std::make_shared<std::string>("echo:" + std::string(buf.data(), n));
      asio::async_write(peer, asio::buffer(*reply), [this, reply](std::error_code ec, std::size_t) {
        if (!ec) echo();
      });
    });
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  ~EchoServer() {
    io.stop();
    thread.join();
  }
};

// Whether the program's standard output comes to hold `text` while it runs, within kSocksAnswerLimit.
bool says(Program& program, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kSocksAnswerLimit;
  while (program.out().find(text) == std::string::npos) {
    if (program.wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::uint8_t> read_n(tcp::socket& s, std::size_t n) {
  std::error_code ec;
  return read_within(s, n, ec);
}

TEST(EngineStandIn, CarriesSocks5ConnectsToLocalTargets) {
  const auto port = free_port();
  Program engine(fake_program("tavrel.exe"), engine_args(port));
  ASSERT_TRUE(wait_listening(port, engine)) << engine.err();
  struct Target {
    std::string name;
    std::vector<std::uint8_t> address;  // ATYP and address bytes
  };
  for (const auto& t : std::vector<Target>{{"IPv4", {1, 127, 0, 0, 1}},
                                           {"domain", {3, 9, '1', '2', '7', '.', '0', '.', '0', '.', '1'}}}) {
    SCOPED_TRACE(t.name);
    EchoServer server;
    asio::io_context io;
    tcp::socket s(io);
    const auto opened = open_socks(s, port);
    ASSERT_TRUE(opened) << opened.error();
    std::vector<std::uint8_t> request = {5, 1, 0};
    request.insert(request.end(), t.address.begin(), t.address.end());
    request.push_back(static_cast<std::uint8_t>(server.port() >> 8));
    request.push_back(static_cast<std::uint8_t>(server.port() & 0xFF));
    asio::write(s, asio::buffer(request));
    EXPECT_EQ(read_n(s, 10)[1], 0) << t.name;
    asio::write(s, asio::buffer(std::string("hello")));
    const auto answer = read_n(s, 10);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "echo:hello") << t.name;
  }

  // A refused target and an unsupported command get SOCKS error replies.
  asio::io_context io;
  for (const auto& [command, target_port, code] : std::vector<std::tuple<int, std::uint16_t, int>>{
           {1, free_port(), 5}, {2, free_port(), 7}}) {
    tcp::socket s(io);
    const auto opened = open_socks(s, port);
    ASSERT_TRUE(opened) << opened.error();
    asio::write(s, asio::buffer(std::vector<std::uint8_t>{5, static_cast<std::uint8_t>(command), 0, 1, 127, 0, 0, 1,
                                                          static_cast<std::uint8_t>(target_port >> 8),
                                                          static_cast<std::uint8_t>(target_port & 0xFF)}));
    EXPECT_EQ(read_n(s, 2)[1], code) << "command " << command;
  }
  EXPECT_NE(engine.out().find("SOCKS5 listening on 127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_NE(engine.err().find("debug:"), std::string::npos);
}

// Off and on again within a minute after traffic, as a user switches: the first run's side of a
// connection lingers in TIME_WAIT on the port, and a real server listens there again all the same.
TEST(EngineStandIn, ListensAgainAfterARestartWithTraffic) {
  const auto port = free_port();
  {
    Program first(fake_program("tavrel.exe"), engine_args(port));
    ASSERT_TRUE(wait_listening(port, first)) << first.err();
    asio::io_context io;
    tcp::socket client(io);
    const auto opened = open_socks(client, port);
    ASSERT_TRUE(opened) << opened.error();
    // Ended only once its answer has been sent: Wine 8 never closes the socket of a program killed
    // inside a send (docs/windows-behaviour.md); waiting in a receive, it closes as on Windows.
    ASSERT_TRUE(says(first, "answered the greeting of 127.0.0.1:" + std::to_string(client.local_endpoint().port())))
        << first.out();
    // The engine's end closes first (it is ended), so its side is the one left in TIME_WAIT.
    first.kill();
    ASSERT_TRUE(first.wait(std::chrono::seconds(60)));
    std::error_code ec;
    read_within(client, 1, ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  }
  Program second(fake_program("tavrel.exe"), engine_args(port));
  EXPECT_TRUE(wait_listening(port, second)) << second.err();
}

// A port that another program listens on is refused: the engine must not serve beside a stranger.
// Needs no ended connection, so it runs everywhere.
TEST(EngineStandIn, RefusesAPortThatAnotherProgramListensOn) {
  const auto port = free_port();
  Program first(fake_program("tavrel.exe"), engine_args(port));
  ASSERT_TRUE(wait_listening(port, first)) << first.err();

  const auto second = run_program(fake_program("tavrel.exe"), engine_args(port));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << second.err;
}

TEST(EngineStandIn, RejectsAnyOtherCommandLine) {
  const auto good = engine_args(1080);
  std::vector<std::pair<std::string, std::vector<std::string>>> cases;
  cases.push_back({"no arguments", {}});
  auto without_debug = good;
  without_debug.pop_back();
  cases.push_back({"missing --debug", without_debug});
  for (const auto& [pos, bad] : std::vector<std::pair<std::size_t, std::string>>{
           {0, "-id"}, {1, ""}, {2, "--mode"}, {3, "p2p"}, {7, "0.0.0.0"}, {9, "65536"}, {9, "80a"}}) {
    auto args = good;
    args[pos] = bad;
    cases.push_back({"argument " + std::to_string(pos) + " = " + bad, args});
  }
  for (const auto& [what, args] : cases) {
    const auto r = run_program(fake_program("tavrel.exe"), args);
    EXPECT_EQ(r.exit_code, 2) << what;
    EXPECT_NE(r.err.find("invalid command line"), std::string::npos) << what << ": " << r.err;
  }
}

TEST(EngineStandIn, SwitchesChangeItsLife) {
  {
    ScopedEnv env{{"NIMBRA_FAKE_ENGINE_EXIT_CODE", "3"}};
    const auto r = run_program(fake_program("tavrel.exe"), engine_args(free_port()));
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.out.find("room room-1"), std::string::npos);
  }
  {
    ScopedEnv env{{"NIMBRA_FAKE_ENGINE_FLOOD_LINES", "20000"}, {"NIMBRA_FAKE_ENGINE_EXIT_CODE", "0"}};
    const auto r = run_program(fake_program("tavrel.exe"), engine_args(free_port()));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("flood line 20000 of 20000\n"), std::string::npos);
  }
  {
    const auto port = free_port();
    ScopedEnv env{{"NIMBRA_FAKE_ENGINE_NEVER_LISTEN", "1"}};
    Program engine(fake_program("tavrel.exe"), engine_args(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(engine.wait(std::chrono::milliseconds(0)).has_value()) << "still running";
    EXPECT_FALSE(platform::tcp_connect("127.0.0.1", port, std::chrono::milliseconds(300)).has_value());
  }
  {
    const auto port = free_port();
    ScopedEnv env{{"NIMBRA_FAKE_ENGINE_LISTEN_DELAY_MS", "700"}};
    const auto started = std::chrono::steady_clock::now();
    Program engine(fake_program("tavrel.exe"), engine_args(port));
    ASSERT_TRUE(wait_listening(port, engine));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
  }
  {
    // Held back until the test opens the gate; the wait's beginning is announced with the pid.
    const auto port = free_port();
    TempDir dir;
    const auto gate = dir.path() / "gate";
    ScopedEnv env{{"NIMBRA_FAKE_ENGINE_LISTEN_AFTER", gate.string()}};
    Program engine(fake_program("tavrel.exe"), engine_args(port));
    auto waiting = gate;
    waiting += ".waiting";
    for (int i = 0; i < 600 && text_of(waiting).find('\n') == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(text_of(waiting), std::to_string(engine.pid()) + "\n");
    EXPECT_FALSE(platform::tcp_connect("127.0.0.1", port, std::chrono::milliseconds(300)).has_value());
    std::ofstream(gate).close();
    EXPECT_TRUE(wait_listening(port, engine));
  }
}

}  // namespace
}  // namespace nimbra::test
