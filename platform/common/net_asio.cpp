// asio is portable, so this one file serves both systems.
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/net.h"

namespace nimbra::platform {

std::expected<std::chrono::steady_clock::duration, std::string> tcp_connect(std::string_view ip, std::uint16_t port,
                                                                            std::chrono::milliseconds timeout) {
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::unexpected("invalid address " + std::string(ip) + ": " + ec.message());

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code connect_ec = asio::error::would_block;
  bool finished = false;

  // The wait is bounded by run_for, not by a timer. On Windows an asio timer starts a helper
  // thread in the io_context; under Wine, repeated connects with it now and then left a heap word
  // set to 1 and a later io_context crashed in its teardown. Without the timer that never happened.
  const auto started = std::chrono::steady_clock::now();
  socket.async_connect({address, port}, [&](const std::error_code& e) {
    connect_ec = e;
    finished = true;
  });
  io.run_for(timeout);
  const bool timed_out = !finished;
  if (timed_out) {
    // Cancel the connect and let its handler run, so nothing is left pending on the socket.
    std::error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
  }
  const auto took = std::chrono::steady_clock::now() - started;

  // With no listener on a loopback port, the system may pick that very port as the source and
  // the socket then "connects" to itself. That is nobody answering, not a reachable endpoint.
  std::error_code local_ec;
  const auto local = socket.local_endpoint(local_ec);
  const bool self_connected = !connect_ec && !timed_out && !local_ec && local == asio::ip::tcp::endpoint(address, port);

  std::error_code ignored;
  socket.close(ignored);
  if (timed_out) return std::unexpected(std::string("timed out"));
  if (connect_ec) return std::unexpected(connect_ec.message() + " (os error " + std::to_string(connect_ec.value()) + ")");
  if (self_connected) return std::unexpected(std::string("connection refused: nothing listens on the port"));
  return took;
}

std::expected<std::vector<std::string>, std::string> resolve_ipv4(std::string_view host) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  std::error_code ec;
  const auto results = resolver.resolve(asio::ip::tcp::v4(), std::string(host), "", ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  std::vector<std::string> out;
  for (const auto& entry : results) {
    const auto address = entry.endpoint().address();
    if (address.is_v4()) out.push_back(address.to_string());
  }
  return out;
}

}  // namespace nimbra::platform
