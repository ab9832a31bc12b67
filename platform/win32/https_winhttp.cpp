#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <cstring>
#include <vector>

#include "platform/file_io.h"
#include "platform/https.h"
#include "platform/win32/os_error.h"

namespace nimbra::platform {
namespace {

struct InternetDeleter {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

// WinHTTP's codes (12000 and up) have their texts in winhttp.dll, not in the system table.
std::string winhttp_error_text(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* raw = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    std::wstring message = n && raw ? std::wstring(raw, n) : std::wstring();
    if (raw) LocalFree(raw);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
      message.pop_back();
    if (message.empty()) message = L"WinHTTP error";
    return narrow(message) + " (os error " + std::to_string(code) + ")";
  }
  return os_error_text(code);
}

std::unexpected<std::string> last_error() { return std::unexpected(winhttp_error_text(GetLastError())); }

std::expected<std::vector<BYTE>, std::string> read_pem_certificate(const std::filesystem::path& file) {
  auto pem = read_whole_file(file);
  if (!pem) return std::unexpected("cannot read " + path_text(file) + ": " + pem.error());
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr))
    return std::unexpected("no PEM certificate in " + path_text(file) + ": " + os_error_text(GetLastError()));
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem->data(), static_cast<DWORD>(pem->size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr))
    return std::unexpected("no PEM certificate in " + path_text(file) + ": " + os_error_text(GetLastError()));
  der.resize(size);
  return der;
}

}  // namespace

struct HttpsClient::Impl {
  std::chrono::milliseconds timeout;
  Internet session;
  std::vector<BYTE> pinned_der;  // empty: the system's trust store decides
};

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::~HttpsClient() = default;
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;

std::expected<HttpsClient, std::string> make_https_client(const HttpsClientSettings& settings) {
  if (settings.timeout.count() <= 0) return std::unexpected(std::string("the request time-out must be positive"));
  // NO_PROXY: neither the system's nor anyone's proxy settings may redirect the request.
  Internet session(WinHttpOpen(L"NimbraVPN/0.1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return last_error();
  auto impl = std::make_unique<HttpsClient::Impl>();
  impl->timeout = settings.timeout;
  impl->session = std::move(session);
  if (!settings.pinned_certificate_file.empty()) {
    auto der = read_pem_certificate(settings.pinned_certificate_file);
    if (!der) return std::unexpected(der.error());
    impl->pinned_der = std::move(*der);
  }
  return HttpsClient(std::move(impl));
}

std::expected<HttpsResponse, std::string> HttpsClient::get(std::string_view url) const {
  const auto deadline = std::chrono::steady_clock::now() + impl_->timeout;
  const std::wstring wide_url = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts)) return last_error();
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) return std::unexpected("not an https URL: " + std::string(url));
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  Internet connection(WinHttpConnect(impl_->session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return last_error();
  Internet request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!request) return last_error();

  // Each step may take only what is left of the whole request's time.
  auto limit_to_deadline = [&]() -> bool {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ms = static_cast<int>(left.count());
    return WinHttpSetTimeouts(request.get(), ms, ms, ms, ms) != 0;
  };
  auto timed_out = []() { return std::unexpected(winhttp_error_text(ERROR_WINHTTP_TIMEOUT)); };

  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) return last_error();
  if (!impl_->pinned_der.empty()) {
    // The pinned certificate is checked below instead of the system's roots.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) return last_error();
  }

  if (!limit_to_deadline()) return timed_out();
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return last_error();
  if (!limit_to_deadline()) return timed_out();
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return last_error();

  if (!impl_->pinned_der.empty()) {
    PCCERT_CONTEXT server = nullptr;
    DWORD size = sizeof server;
    if (!WinHttpQueryOption(request.get(), WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server)
      return last_error();
    const bool same = server->cbCertEncoded == impl_->pinned_der.size() &&
                      std::memcmp(server->pbCertEncoded, impl_->pinned_der.data(), impl_->pinned_der.size()) == 0;
    CertFreeCertificateContext(server);
    if (!same) return std::unexpected(winhttp_error_text(ERROR_WINHTTP_SECURE_INVALID_CA));
  }

  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &status_size, WINHTTP_NO_HEADER_INDEX))
    return last_error();
  HttpsResponse response;
  response.status = status;
  if (status < 200 || status > 299) return response;  // dropped unread with the request handle

  char buffer[8192];
  for (;;) {
    if (!limit_to_deadline()) return timed_out();
    DWORD n = 0;
    if (!WinHttpReadData(request.get(), buffer, sizeof buffer, &n)) return last_error();
    if (n == 0) break;
    response.body.append(buffer, n);
  }
  return response;
}

}  // namespace nimbra::platform
