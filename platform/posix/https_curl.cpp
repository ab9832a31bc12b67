/*
 * Fetches a URL over HTTPS through libcurl's easy interface. The factory checks the time-out and
 * starts libcurl before a client exists. Each GET then makes its own easy handle, gathers the body
 * through a write callback into a Transfer on its stack, and returns a status with a body or an
 * error text. Calls on one client share only its settings, which they read and do not change.
 */
#include <curl/curl.h>

#include "platform/https.h"

namespace nimbra::platform {

struct HttpsClient::Impl {
  HttpsClientSettings settings;
};

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::~HttpsClient() = default;
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  bool dropped = false;  // the status was not 2xx: the body was refused
  bool too_long = false;  // the body passed MAX_HTTPS_BODY_BYTES
};

// libcurl calls this for each piece of the body, once the status is known. Returning
// CURL_WRITEFUNC_ERROR ends the transfer with CURLE_WRITE_ERROR, and the flag set here tells get()
// why.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    transfer.dropped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // The held body never passes the limit, so the subtraction cannot wrap. With a limit of 100 and
  // 90 bytes held, a piece of 10 fits and one of 11 is refused.
  if (size * count > MAX_HTTPS_BODY_BYTES - transfer.body.size()) {
    transfer.too_long = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.body.append(data, size * count);
  return size * count;
}

}  // namespace

std::expected<HttpsClient, std::string> make_https_client(const HttpsClientSettings& settings) {
  if (settings.timeout.count() <= 0) return std::unexpected(std::string("the request time-out must be positive"));
  if (const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT); init != CURLE_OK)
    return std::unexpected(std::string("cannot start libcurl: ") + curl_easy_strerror(init));
  return HttpsClient(std::make_unique<HttpsClient::Impl>(HttpsClient::Impl{settings}));
}

std::expected<HttpsResponse, std::string> HttpsClient::get(std::string_view url) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("cannot create a libcurl handle"));
  Transfer transfer{easy.get(), {}, false, false};
  char error[CURL_ERROR_SIZE] = {};
  const std::string target(url);
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->settings.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: we run on pool threads
  // A redirect is returned as its own 3xx status, with an empty body.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Environment variables such as https_proxy must not send the probe elsewhere.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string pinned = impl_->settings.pinned_certificate_file.string();
  if (!pinned.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, pinned.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  const CURLcode result = curl_easy_perform(h);
  // Checked first, since this refusal would otherwise be reported as a plain write error.
  if (transfer.too_long) return std::unexpected(body_too_long_text());
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A body refused for its status is still an answer: a 404 with a page ends in CURLE_WRITE_ERROR,
  // yet returns 404 and an empty body.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.dropped))
    return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(result)));
  HttpsResponse response;
  response.status = static_cast<std::uint32_t>(status);
  if (!transfer.dropped && status >= 200 && status <= 299) response.body = std::move(transfer.body);
  return response;
}

}  // namespace nimbra::platform
