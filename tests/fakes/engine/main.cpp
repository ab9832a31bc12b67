// Engine stand-in: checks the command line the product gives the tunnel engine and serves a real
// SOCKS5 CONNECT proxy (no authentication) on 127.0.0.1. Behaviour switches are environment
// variables NIMBRA_FAKE_ENGINE_* (see tests/fakes/README.md).
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "tests/fakes/common/fake_io.h"
#include "tests/fakes/common/stand_in_marker.h"
#include "tests/fakes/common/spawn_self.h"
#include "tests/fakes/simnet/simnet.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using asio::ip::tcp;
using namespace nimbra::fakes;

std::mutex output_mutex;
void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  write_out(line + "\n");
}
void say_err(const std::string& line) {
  std::lock_guard lock(output_mutex);
  write_err(line + "\n");
}

struct Options {
  std::string room;
  std::string key;
  std::uint16_t port = 0;
};

// The exact shape: --id ROOM -mode cnc --key KEY --socks-host 127.0.0.1 --socks-port PORT --debug
std::optional<Options> parse(const std::vector<std::string>& a, std::string& why) {
  if (a.size() != 11) {
    why = "expected 11 arguments, got " + std::to_string(a.size());
    return std::nullopt;
  }
  const std::array<std::pair<std::size_t, const char*>, 7> fixed = {
      {{0, "--id"}, {2, "-mode"}, {3, "cnc"}, {4, "--key"}, {6, "--socks-host"}, {8, "--socks-port"}, {10, "--debug"}}};
  for (const auto& [pos, word] : fixed)
    if (a[pos] != word) {
      why = "argument " + std::to_string(pos + 1) + " must be " + word + ", got " + a[pos];
      return std::nullopt;
    }
  if (a[7] != "127.0.0.1") {
    why = "--socks-host must be 127.0.0.1, got " + a[7];
    return std::nullopt;
  }
  if (a[1].empty() || a[5].empty()) {
    why = "room and key must not be empty";
    return std::nullopt;
  }
  const auto& p = a[9];
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos || std::stoul(p) > 65535) {
    why = "--socks-port must be a decimal port, got " + p;
    return std::nullopt;
  }
  return Options{a[1], a[5], static_cast<std::uint16_t>(std::stoul(p))};
}

void sleep_ms(long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Copies one direction until end of stream, then passes the end on.
void pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buffer;
  std::error_code ec;
  while (true) {
    const auto n = from.read_some(asio::buffer(buffer), ec);
    if (ec || n == 0) break;
    asio::write(to, asio::buffer(buffer.data(), n), ec);
    if (ec) break;
  }
  to.shutdown(tcp::socket::shutdown_send, ec);
}

void socks_reply(tcp::socket& client, std::uint8_t code, const tcp::endpoint& bound = {}) {
  std::vector<std::uint8_t> reply = {5, code, 0};
  if (bound.address().is_v6()) {
    reply.push_back(4);
    const auto bytes = bound.address().to_v6().to_bytes();
    reply.insert(reply.end(), bytes.begin(), bytes.end());
  } else {
    reply.push_back(1);
    const auto bytes = bound.address().to_v4().to_bytes();
    reply.insert(reply.end(), bytes.begin(), bytes.end());
  }
  reply.push_back(static_cast<std::uint8_t>(bound.port() >> 8));
  reply.push_back(static_cast<std::uint8_t>(bound.port() & 0xFF));
  std::error_code ec;
  asio::write(client, asio::buffer(reply), ec);
}

void serve(tcp::socket client) {
  std::error_code ec;
  const auto peer = client.remote_endpoint(ec);
  std::array<std::uint8_t, 2> greeting;
  if (asio::read(client, asio::buffer(greeting), ec); ec || greeting[0] != 5) return;
  std::vector<std::uint8_t> methods(greeting[1]);
  if (asio::read(client, asio::buffer(methods), ec); ec) return;
  const bool no_auth = std::find(methods.begin(), methods.end(), 0) != methods.end();
  const std::array<std::uint8_t, 2> choice = {5, static_cast<std::uint8_t>(no_auth ? 0 : 0xFF)};
  if (asio::write(client, asio::buffer(choice), ec); ec || !no_auth) return;
  // Said only once the answer has been sent, so a test can end the engine while none of its sends
  // is under way: Wine 8 keeps a program's socket open for good when the kill lands inside a send.
  say("answered the greeting of " + peer.address().to_string() + ":" + std::to_string(peer.port()));

  std::array<std::uint8_t, 4> request;
  if (asio::read(client, asio::buffer(request), ec); ec || request[0] != 5) return;
  std::string host;
  switch (request[3]) {
    case 1: {
      asio::ip::address_v4::bytes_type b;
      if (asio::read(client, asio::buffer(b), ec); ec) return;
      host = asio::ip::address_v4(b).to_string();
      break;
    }
    case 3: {
      std::uint8_t len = 0;
      if (asio::read(client, asio::buffer(&len, 1), ec); ec) return;
      host.resize(len);
      if (asio::read(client, asio::buffer(host), ec); ec) return;
      break;
    }
    case 4: {
      asio::ip::address_v6::bytes_type b;
      if (asio::read(client, asio::buffer(b), ec); ec) return;
      host = asio::ip::address_v6(b).to_string();
      break;
    }
    default:
      socks_reply(client, 8);  // address type not supported
      return;
  }
  std::array<std::uint8_t, 2> port_bytes;
  if (asio::read(client, asio::buffer(port_bytes), ec); ec) return;
  const auto port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
  if (request[1] != 1) {
    socks_reply(client, 7);  // only CONNECT
    return;
  }

  auto& io = static_cast<asio::io_context&>(client.get_executor().context());
  tcp::resolver resolver(io);
  const auto targets = resolver.resolve(host, std::to_string(port), ec);
  tcp::socket upstream(io);
  if (!ec) asio::connect(upstream, targets, ec);
  if (ec) {
    say("CONNECT " + host + ":" + std::to_string(port) + " failed: " + ec.message());
    socks_reply(client, ec == asio::error::connection_refused ? 5 : 4);
    return;
  }
  say("CONNECT " + host + ":" + std::to_string(port));
  socks_reply(client, 0, upstream.local_endpoint(ec));
  std::thread back([&] { pump(upstream, client); });
  pump(client, upstream);
  back.join();
}

// netstat rows for this process: its listener, a loopback peer and the given remote peers.
void register_peers(const std::string& peers, std::uint16_t port) {
  const auto file = nimbra::simnet::state_path();
  if (!file) {
    say_err("cannot register peers: " + file.error());
    return;
  }
  const auto pid = static_cast<std::uint32_t>(current_pid());
  const auto listen = "127.0.0.1:" + std::to_string(port);
  auto updated = nimbra::simnet::update(*file, [&](nimbra::simnet::State& s) {
    s.connections.push_back({"TCP", listen, "0.0.0.0:0", "LISTENING", pid, true});
    s.connections.push_back({"TCP", listen, "127.0.0.1:51000", "ESTABLISHED", pid, true});
    int local_port = 52000;
    std::size_t start = 0;
    while (start <= peers.size()) {
      const auto comma = peers.find(',', start);
      const auto peer = peers.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!peer.empty())
        s.connections.push_back({"TCP", "192.168.1.10:" + std::to_string(local_port++), peer, "ESTABLISHED", pid, true});
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  });
  if (!updated) say_err("cannot register peers: " + updated.error());
}

#ifdef _WIN32
// How the Administrators group stands in this process's token: "enabled", "deny-only" (the
// product starts the engine with a restricted token), or "absent".
std::string administrators_in_token() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "unknown";
  DWORD size = 0;
  GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  std::vector<unsigned char> groups(size ? size : 1);
  const BOOL read = GetTokenInformation(token, TokenGroups, groups.data(), size, &size);
  CloseHandle(token);
  if (!read) return "unknown";
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size)) return "unknown";
  const auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
  for (DWORD i = 0; i < list->GroupCount; ++i)
    if (EqualSid(list->Groups[i].Sid, admins))
      return (list->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY) ? "deny-only" : "enabled";
  return "absent";
}
#endif

}  // namespace

int main(int argc, char** argv) {
  binary_std_streams();
  const auto args = utf8_arguments(argc, argv);
  const auto lifetime_ms = env_number("NIMBRA_FAKE_ENGINE_LIFETIME_MS").value_or(15 * 60 * 1000);
  // A safety net: a stand-in that a test forgot must not outlive the test run for long.
  std::thread([lifetime_ms] {
    sleep_ms(lifetime_ms);
    std::_Exit(0);
  }).detach();

  if (!args.empty() && args[0] == "--fake-grandchild") {
    sleep_ms(lifetime_ms + 1000);
    return 0;
  }

  std::string why;
  const auto options = parse(args, why);
  if (!options) {
    say_err("tavrel: invalid command line: " + why);
    return 2;
  }
  say("tavrel stand-in starting, room " + options->room + ", mode cnc");
#ifdef _WIN32
  say("rights: Administrators " + administrators_in_token());
#endif
  say_err("debug: socks host 127.0.0.1 port " + std::to_string(options->port));

  if (env("NIMBRA_FAKE_ENGINE_IGNORE_TERM")) {
#ifndef _WIN32
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
#endif
    say("ignoring termination requests");
  }
  if (env("NIMBRA_FAKE_ENGINE_GRANDCHILD")) {
    const auto child = spawn_self({"--fake-grandchild"});
    say("spawned helper pid=" + std::to_string(child));
  }
  if (const auto lines = env_number("NIMBRA_FAKE_ENGINE_FLOOD_LINES")) {
    std::string block;
    for (long long i = 1; i <= *lines; ++i) {
      block += "flood line " + std::to_string(i) + " of " + std::to_string(*lines) + "\n";
      if (block.size() > 65536) {
        say(block.substr(0, block.size() - 1));
        block.clear();
      }
    }
    if (!block.empty()) say(block.substr(0, block.size() - 1));
  }
  if (const auto code = env_number("NIMBRA_FAKE_ENGINE_EXIT_CODE")) {
    say_err("fatal: exiting with code " + std::to_string(*code));
    return static_cast<int>(*code);
  }
  if (const auto peers = env("NIMBRA_FAKE_ENGINE_PEERS")) register_peers(*peers, options->port);

  if (env("NIMBRA_FAKE_ENGINE_NEVER_LISTEN")) {
    say("not listening");
    sleep_ms(lifetime_ms + 1000);
    return 0;
  }
  if (const auto delay = env_number("NIMBRA_FAKE_ENGINE_LISTEN_DELAY_MS")) sleep_ms(*delay);
  // Holds the listener back until a test creates the gate, so a start stays in its readiness wait
  // for exactly as long as the test wants.
  if (const auto gate = env("NIMBRA_FAKE_ENGINE_LISTEN_AFTER")) {
    say("waiting for " + *gate + " before listening");
    wait_for_gate(*gate);
  }

  asio::io_context io;
  std::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options->port);
  acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
  // As servers do, so that a restart takes the port while the last run's connections are still in
  // TIME_WAIT. Not on Windows: there the option would let a second listener share a held port, and
  // TIME_WAIT does not keep a new listener off it anyway.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    say_err("cannot listen on 127.0.0.1:" + std::to_string(options->port) + ": " + ec.message());
    return 1;
  }
  say("SOCKS5 listening on 127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  while (true) {
    tcp::socket client(io);
    acceptor.accept(client, ec);
    if (ec) continue;
    std::thread(serve, std::move(client)).detach();
  }
}
