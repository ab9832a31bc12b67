// A minimal HTTPS GET client: libcurl on Linux, WinHTTP on Windows. The system's trust store,
// no proxy whatever the environment says, redirects answered rather than followed, and one
// time-out for the whole request.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace nimbra::platform {

struct HttpsClientSettings {
  std::chrono::milliseconds timeout{0};  // whole request: resolve, connect, TLS, headers, body
  // Empty in the program. Tests name a PEM file holding their service's self-signed certificate;
  // it is then the only certificate trusted and the system's trust store is not consulted.
  std::filesystem::path pinned_certificate_file;
};

// The program asks only for short answers (an address). A longer body is refused as soon as it
// passes this size, so a hostile or broken service cannot fill the elevated program's memory.
inline constexpr std::size_t MAX_HTTPS_BODY_BYTES = 64 * 1024;

// The error text of a body over the limit.
inline std::string body_too_long_text() {
  return "the answer's body is longer than " + std::to_string(MAX_HTTPS_BODY_BYTES) + " bytes";
}

struct HttpsResponse {
  std::uint32_t status = 0;
  // The whole body when the status is 200 to 299. Any other answer is dropped unread, so this
  // stays empty.
  std::string body;
};

class HttpsClient {
 public:
  struct Impl;
  explicit HttpsClient(std::unique_ptr<Impl> impl);
  ~HttpsClient();
  HttpsClient(HttpsClient&&) noexcept;
  HttpsClient& operator=(HttpsClient&&) noexcept;

  // One GET of an https:// URL. A failure to resolve, connect, shake hands, time out or read the body is an error,
  // and so is a body over MAX_HTTPS_BODY_BYTES; any HTTP status is an answer.
  std::expected<HttpsResponse, std::string> get(std::string_view url) const;

 private:
  std::unique_ptr<Impl> impl_;
};

std::expected<HttpsClient, std::string> make_https_client(const HttpsClientSettings& settings);

}  // namespace nimbra::platform
