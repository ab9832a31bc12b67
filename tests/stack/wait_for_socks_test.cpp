#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <thread>

#include "stack/wait_for_socks.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

std::uint16_t unused_socks_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();  // closed again on return
}

std::optional<std::uint32_t> still_running() { return std::nullopt; }

TEST(WaitForSocks, AnswersReadyForAListenerAndNotReadyWhenNothingListensInTime) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(wait_for_socks(listener.local_endpoint().port(), still_running).ready);

  const auto port = unused_socks_port();
  const auto late = wait_for_socks(port, still_running, ReadinessTiming{.deadline = 400ms, .attempt = 100ms, .pause = 20ms});
  EXPECT_FALSE(late.ready);
  EXPECT_FALSE(late.engine_exit);
  EXPECT_EQ(socks_not_ready_message(port), "SOCKS endpoint is not ready on 127.0.0.1:" + std::to_string(port));
}

TEST(WaitForSocks, KeepsTryingUntilTheEndpointAppears) {
  const auto port = unused_socks_port();
  asio::io_context io;
  asio::ip::tcp::acceptor late(io);
  bool bound = false;
  std::thread opener([&] {
    std::this_thread::sleep_for(500ms);
    asio::error_code ec;
    late.open(asio::ip::tcp::v4(), ec);
    late.set_option(asio::socket_base::reuse_address(true), ec);
    late.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) late.listen(asio::socket_base::max_listen_connections, ec);
    bound = !ec;
  });
  const auto ready = wait_for_socks(port, still_running, ReadinessTiming{.deadline = 30s, .attempt = 300ms, .pause = 120ms});
  opener.join();
  ASSERT_TRUE(bound) << "another program took the port";
  EXPECT_TRUE(ready.ready);
}

// An engine that has ended opens no endpoint: the wait gives up at once with its exit code
// instead of waiting out a deadline far beyond the test's run.
TEST(WaitForSocks, EndsAsSoonAsTheEngineHasEnded) {
  int asked = 0;
  const EngineEnd ends_on_third_question = [&]() -> std::optional<std::uint32_t> {
    return ++asked == 3 ? std::optional<std::uint32_t>(7) : std::nullopt;
  };
  const auto result = wait_for_socks(unused_socks_port(), ends_on_third_question,
                                     ReadinessTiming{.deadline = 1h, .attempt = 100ms, .pause = 10ms});
  EXPECT_FALSE(result.ready);
  EXPECT_EQ(result.engine_exit, 7u);
  EXPECT_EQ(asked, 3);
}

// Another program already listening makes the wait succeed at once, whatever the engine did:
// who listens is judged afterwards (stack/engine_endpoint.h), so the start can name that program.
TEST(WaitForSocks, AForeignListenerAnswersEvenAfterTheEngineEnded) {
  asio::io_context io;
  asio::ip::tcp::acceptor foreign(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto result = wait_for_socks(foreign.local_endpoint().port(), [] { return std::optional<std::uint32_t>(1); });
  EXPECT_TRUE(result.ready);
  EXPECT_FALSE(result.engine_exit);
}

}  // namespace
}  // namespace nimbra
