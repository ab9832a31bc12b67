#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <thread>

#include "stack/wait_for_socks.h"

namespace nimbra {
namespace {

using namespace std::chrono_literals;

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();  // closed again on return
}

TEST(WaitForSocks, AnswersTrueForAListenerAndFalseWhenNothingListensInTime) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(wait_for_socks(listener.local_endpoint().port()));

  const auto port = free_port();
  EXPECT_FALSE(wait_for_socks(port, ReadinessTiming{.deadline = 400ms, .attempt = 100ms, .pause = 20ms}));
}

TEST(WaitForSocks, KeepsTryingUntilTheEndpointAppears) {
  const auto port = free_port();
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
  const bool ready = wait_for_socks(port, ReadinessTiming{.deadline = 30s, .attempt = 300ms, .pause = 120ms});
  opener.join();
  ASSERT_TRUE(bound) << "another program took the port";
  EXPECT_TRUE(ready);
}

}  // namespace
}  // namespace nimbra
