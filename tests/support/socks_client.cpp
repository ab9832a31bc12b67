#include "tests/support/socks_client.h"

#include <array>
#include <functional>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "tests/support/test_support.h"

namespace nimbra::test {

using asio::ip::tcp;

namespace {

// Runs the socket's started read until `done` or kSocksAnswerLimit; false, with the read
// cancelled and its handler run, when the limit came first.
bool finished_in_time(tcp::socket& s, const bool& done) {
  auto& io = static_cast<asio::io_context&>(s.get_executor().context());
  io.restart();
  io.run_for(kSocksAnswerLimit);
  if (done) return true;
  s.cancel();
  io.restart();
  io.run();
  return false;
}

}  // namespace

std::vector<std::uint8_t> read_within(tcp::socket& s, std::size_t n, std::error_code& ec) {
  std::vector<std::uint8_t> out(n, 0xEE);
  bool done = false;
  asio::async_read(s, asio::buffer(out), [&](std::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!finished_in_time(s, done)) ec = asio::error::timed_out;
  return out;
}

std::expected<std::string, std::string> read_to_end(tcp::socket& s) {
  std::string out;
  std::array<char, 256> buf;
  std::error_code ended;
  bool done = false;
  std::function<void()> next = [&] {
    s.async_read_some(asio::buffer(buf), [&](std::error_code e, std::size_t n) {
      out.append(buf.data(), n);
      if (e) {
        ended = e;
        done = true;
      } else {
        next();
      }
    });
  };
  next();
  if (!finished_in_time(s, done)) return std::unexpected("the peer did not end the connection in time; read so far: " + out);
  if (ended != asio::error::eof) return std::unexpected("read ended with " + ended.message() + "; read so far: " + out);
  return out;
}

// Wine 8 now and then never hands a connection that its server has already taken in to the
// program's accept: seen under load, the connection sits in the wineserver with the greeting
// unread while the listening program waits in accept. There the greeting is tried again on a new
// connection; on Linux and Windows the first unanswered greeting is the answer.
std::expected<void, std::string> open_socks(tcp::socket& s, std::uint16_t port) {
  const int attempts = under_wine() ? 3 : 1;
  std::string last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    std::error_code ec;
    if (s.is_open()) s.close(ec);
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return std::unexpected("connect: " + ec.message());
    asio::write(s, asio::buffer(std::vector<std::uint8_t>{5, 1, 0}), ec);
    if (ec) return std::unexpected("greeting: " + ec.message());
    const auto answer = read_within(s, 2, ec);
    if (ec == asio::error::timed_out) {
      last = "no answer to the greeting in time";
      continue;
    }
    if (ec) return std::unexpected("greeting answer: " + ec.message());
    if (answer != std::vector<std::uint8_t>{5, 0})
      return std::unexpected("greeting answered with " + std::to_string(answer[0]) + " " + std::to_string(answer[1]));
    return {};
  }
  return std::unexpected(last);
}

std::expected<std::string, std::string> fetch_through_socks(std::uint16_t socks_port, std::uint16_t target) {
  asio::io_context io;
  tcp::socket s(io);
  if (auto opened = open_socks(s, socks_port); !opened) return std::unexpected(opened.error());
  const std::vector<std::uint8_t> request{5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(target >> 8),
                                         static_cast<std::uint8_t>(target & 0xFF)};
  std::error_code ec;
  asio::write(s, asio::buffer(request), ec);
  if (ec) return std::unexpected("CONNECT request: " + ec.message());
  const auto reply = read_within(s, 10, ec);
  if (ec) return std::unexpected("CONNECT reply: " + ec.message());
  if (reply[1] != 0) return std::unexpected("SOCKS5 reply " + std::to_string(reply[1]));
  return read_to_end(s);
}

}  // namespace nimbra::test
