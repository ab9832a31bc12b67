// A SOCKS5 client for the tests whose every read has a deadline: a connection that never answers
// fails its test with a message instead of hanging the whole run until ctest's time-out.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include <asio/ip/tcp.hpp>

namespace nimbra::test {

// Far beyond any answer's time on a loaded machine: passing it means the answer is lost.
inline constexpr std::chrono::seconds kSocksAnswerLimit{30};

// Reads exactly n bytes within kSocksAnswerLimit; fewer (the rest 0xEE) when the peer ends early,
// and `ec` says why it stopped (asio::error::timed_out when nothing came in time). The socket's
// io_context must not be running elsewhere.
std::vector<std::uint8_t> read_within(asio::ip::tcp::socket& s, std::size_t n, std::error_code& ec);

// Reads until the peer ends the connection, within kSocksAnswerLimit.
std::expected<std::string, std::string> read_to_end(asio::ip::tcp::socket& s);

// Connects to the SOCKS5 endpoint on 127.0.0.1:port and has its no-authentication greeting
// answered. Under Wine an unanswered greeting is tried again on a new connection (see the .cpp).
std::expected<void, std::string> open_socks(asio::ip::tcp::socket& s, std::uint16_t port);

// A CONNECT to 127.0.0.1:target through the endpoint on socks_port; what the target sends, up to
// its end of the connection.
std::expected<std::string, std::string> fetch_through_socks(std::uint16_t socks_port, std::uint16_t target);

}  // namespace nimbra::test
