// The counters of this machine's loopback, read while a known amount crosses it. Under Wine the
// same call goes through GetIfEntry2, whose loopback counters are the host's.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <thread>

#include "platform/interface_traffic.h"
#include "tests/fakes/common/host_loopback.h"

namespace nimbra::platform {
namespace {

using asio::ip::tcp;

// Sends `size` bytes from one socket to another over 127.0.0.1 and waits until all have arrived.
void send_over_loopback(std::size_t size) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket sender(io);
  sender.connect(acceptor.local_endpoint());
  tcp::socket receiver = acceptor.accept();
  std::thread writer([&] { asio::write(sender, asio::buffer(std::string(size, 'x'))); });
  std::string got(size, '\0');
  asio::read(receiver, asio::buffer(got));
  writer.join();
}

TEST(InterfaceTraffic, LoopbackCountersRiseByWhatCrossedIt) {
  const auto loopback = fakes::host_loopback_index();
  ASSERT_TRUE(loopback) << "this machine names no loopback interface";
  const auto before = interface_traffic(*loopback);
  ASSERT_TRUE(before) << before.error();

  constexpr std::uint64_t kBytes = 3 * 1024 * 1024;
  send_over_loopback(kBytes);

  const auto after = interface_traffic(*loopback);
  ASSERT_TRUE(after) << after.error();
  // Every byte on the loopback is both sent and received there; other traffic only adds.
  EXPECT_GE(after->received_bytes, before->received_bytes + kBytes);
  EXPECT_GE(after->sent_bytes, before->sent_bytes + kBytes);
}

TEST(InterfaceTraffic, AnIndexThatNamesNoInterfaceFailsWithAReason) {
  for (const std::uint32_t index : {0u, 0x7ffffff0u}) {
    const auto traffic = interface_traffic(index);
    ASSERT_FALSE(traffic) << index;
    const std::string prefix = "interface " + std::to_string(index) + ": ";
    EXPECT_TRUE(traffic.error().starts_with(prefix)) << traffic.error();
    EXPECT_NE(traffic.error().find("(os error "), std::string::npos) << traffic.error();
  }
}

}  // namespace
}  // namespace nimbra::platform
