#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "platform/net.h"
#include "tests/support/test_support.h"

namespace nimbra::platform {
namespace {

TEST(TcpConnect, ReachesALocalListenerAndReportsAClosedPort) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  const auto called = std::chrono::steady_clock::now();
  auto took = tcp_connect("127.0.0.1", port, std::chrono::milliseconds(5000));
  const auto returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(took) << took.error();
  // The time reported is the connection's own, so never more than the call lasted.
  EXPECT_LE(*took, returned - called);
  // And the connection really reached the listener: it is waiting to be accepted.
  listener.non_blocking(true);
  asio::ip::tcp::socket accepted(io);
  std::error_code accept_error;
  for (int look = 0; look < 100; ++look) {  // the handshake's last step may still be on its way
    listener.accept(accepted, accept_error);
    if (accept_error != asio::error::would_block && accept_error != asio::error::try_again) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(accept_error) << "no connection arrived: " << accept_error.message();

  listener.close();  // the port is now closed: refused, not a time-out
  auto refused = tcp_connect("127.0.0.1", port, std::chrono::milliseconds(5000));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error(), "timed out");
}

// Under Wine a run of connects once corrupted the heap about one time in fifty and a later
// connect crashed; a few hundred in one process would show that again.
TEST(TcpConnect, ManyConnectsInOneProcess) {
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = listener.local_endpoint().port();
    ASSERT_TRUE(tcp_connect("127.0.0.1", port, std::chrono::milliseconds(5000))) << "round " << i;
    listener.close();
    ASSERT_FALSE(tcp_connect("127.0.0.1", port, std::chrono::milliseconds(5000))) << "round " << i;
  }
}

TEST(TcpConnect, RejectsAnAddressThatIsNotNumeric) {
  auto r = tcp_connect("localhost; rm", 80, std::chrono::milliseconds(100));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("invalid address"), std::string::npos);
}

TEST(ResolveIpv4, AnswersDottedAddressesOnly) {
  auto r = resolve_ipv4("127.0.0.1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(resolve_ipv4(test::UNRESOLVABLE_HOST));
}

}  // namespace
}  // namespace nimbra::platform
