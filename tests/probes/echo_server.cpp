#include "tests/probes/echo_server.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace nimbra::test {
namespace {

// The service is a host (Linux) program. Under Wine the test reaches the host's files through
// drive Z:, so the folder lives under /tmp, seen by both sides.
struct SharedFolder {
  std::filesystem::path here;  // as this process names it
  std::string host;            // as the python process names it
};

std::expected<SharedFolder, std::string> make_shared_folder() {
  const std::string name = "nimbra-echo-" + std::to_string(std::random_device{}());
#ifdef _WIN32
  const std::filesystem::path here = std::filesystem::path("Z:\\tmp") / name;
#else
  const std::filesystem::path here = std::filesystem::temp_directory_path() / name;
#endif
  std::error_code ec;
  std::filesystem::create_directories(here, ec);
  if (ec) return std::unexpected("cannot create " + here.string() + ": " + ec.message());
#ifdef _WIN32
  return SharedFolder{here, "/tmp/" + name};
#else
  return SharedFolder{here, here.string()};
#endif
}

}  // namespace

std::expected<EchoServer, std::string> EchoServer::start() {
  auto folder = make_shared_folder();
  if (!folder) return std::unexpected(folder.error());
  const std::string args = std::string(" ") + NIMBRA_ECHO_SERVER_SCRIPT + " " + folder->host;
#ifdef _WIN32
  const std::string command = "start /unix /usr/bin/python3" + args;
#else
  const std::string command = "python3" + args + " &";
#endif
  EchoServer server(folder->here);  // removes the folder, and so ends the service, on every return
  if (std::system(command.c_str()) != 0) return std::unexpected("cannot run: " + command);

  // Generous: a loaded machine may take a while to start python and make a key.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream port_file(folder->here / "port");
    if (unsigned port = 0; port_file >> port && port > 0) {
      server.port_ = port;
      std::ifstream silent_file(folder->here / "silent_port");  // written before the port
      if (!(silent_file >> server.silent_port_)) return std::unexpected("the echo service gave no silent port");
      return server;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected("the echo service did not report its port: " + command);
}

EchoServer::EchoServer(EchoServer&& other) noexcept
    : folder_(std::move(other.folder_)), port_(other.port_), silent_port_(other.silent_port_) {
  other.folder_.clear();
}

EchoServer::~EchoServer() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string EchoServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string EchoServer::silent_url() const {
  return "https://127.0.0.1:" + std::to_string(silent_port_) + "/v4";
}

std::vector<std::string> EchoServer::requested_paths() const {
  std::vector<std::string> paths;
  std::ifstream log(folder_ / "requests.log");
  for (std::string line; std::getline(log, line);) paths.push_back(line);
  return paths;
}

}  // namespace nimbra::test
