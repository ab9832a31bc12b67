// A local echo service in a child process (tests/probes/echo_server.py), in a folder of its own.
// Removing the folder ends the service.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::test {

class EchoServer {
 public:
  // Starts the service (HTTPS with a fresh self-signed certificate) and waits until it listens.
  static std::expected<EchoServer, std::string> start();
  ~EchoServer();
  EchoServer(EchoServer&&) noexcept;
  EchoServer& operator=(EchoServer&&) = delete;

  std::string url(std::string_view path) const;
  // An https URL on a port that accepts connections and never answers.
  std::string silent_url() const;
  std::filesystem::path certificate() const { return folder_ / "cert.pem"; }
  // Paths of the requests that reached the service, in arrival order.
  std::vector<std::string> requested_paths() const;

 private:
  explicit EchoServer(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
  unsigned port_ = 0;
  unsigned silent_port_ = 0;
};

}  // namespace nimbra::test
