#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <atomic>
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

// One request runs asynchronously so that a single deadline covers all of it: the caller waits
// for each step's notification only until the deadline, then closes the request and returns.
// Everything the status callback touches lives here, shared by the caller and the request
// handle. The handle's share ends with its last notification (HANDLE_CLOSING), so a callback
// that arrives after the caller gave up, or a read still filling the buffer, finds it alive.
struct RequestContext {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  bool finished = false;  // the step in flight has completed
  DWORD error = 0;        // why it failed; 0 when it succeeded
  DWORD bytes = 0;        // what a read delivered
  std::atomic<int> owners{1};
  char buffer[8192];
};

void release(RequestContext* context) {
  if (context->owners.fetch_sub(1) == 1) delete context;
}

void CALLBACK on_request_status(HINTERNET, DWORD_PTR value, DWORD status, LPVOID info, DWORD length) {
  auto* context = reinterpret_cast<RequestContext*>(value);
  if (!context) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    release(context);
    return;
  }
  DWORD error = 0;
  DWORD bytes = 0;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      if (error == 0) error = ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;
  }
  AcquireSRWLockExclusive(&context->lock);
  context->finished = true;
  context->error = error;
  context->bytes = bytes;
  WakeAllConditionVariable(&context->changed);
  ReleaseSRWLockExclusive(&context->lock);
}

// The request handle and the caller's share of its context. Closing the handle cancels whatever
// step is still in flight; the context goes when both shares are given up.
class AsyncRequest {
 public:
  AsyncRequest(HINTERNET handle, RequestContext* context) : handle_(handle), context_(context) {}
  ~AsyncRequest() {
    if (handle_) WinHttpCloseHandle(handle_);
    release(context_);
  }
  AsyncRequest(const AsyncRequest&) = delete;
  AsyncRequest& operator=(const AsyncRequest&) = delete;

  HINTERNET get() const { return handle_; }
  RequestContext& context() const { return *context_; }

  // Routes the handle's notifications to the context; from here on the handle holds a share.
  bool listen() {
    DWORD_PTR value = reinterpret_cast<DWORD_PTR>(context_);
    if (!WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value)) return false;
    if (WinHttpSetStatusCallback(handle_, on_request_status,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK)
      return false;
    context_->owners.fetch_add(1);
    return true;
  }

  // Call before starting a step: its notification may arrive before the starting call returns.
  void expect_step() {
    AcquireSRWLockExclusive(&context_->lock);
    context_->finished = false;
    context_->error = 0;
    context_->bytes = 0;
    ReleaseSRWLockExclusive(&context_->lock);
  }

  // Waits for the step's notification until the deadline; answers the bytes it delivered.
  std::expected<DWORD, std::string> wait_step(std::chrono::steady_clock::time_point deadline) {
    AcquireSRWLockExclusive(&context_->lock);
    while (!context_->finished) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      SleepConditionVariableSRW(&context_->changed, &context_->lock, static_cast<DWORD>(left.count()), 0);
    }
    const bool finished = context_->finished;
    const DWORD error = context_->error;
    const DWORD bytes = context_->bytes;
    ReleaseSRWLockExclusive(&context_->lock);
    if (!finished) return std::unexpected(winhttp_error_text(ERROR_WINHTTP_TIMEOUT));
    if (error) return std::unexpected(winhttp_error_text(error));
    return bytes;
  }

 private:
  HINTERNET handle_;
  RequestContext* context_;
};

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
  // ASYNC: the only way to give the whole request one deadline (see AsyncRequest).
  Internet session(WinHttpOpen(L"NimbraVPN/0.1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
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
  auto* context = new RequestContext;
  HINTERNET opened = WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  const DWORD open_error = GetLastError();
  AsyncRequest request(opened, context);  // declared after the connection, so closed before it
  if (!opened) return std::unexpected(winhttp_error_text(open_error));
  if (!request.listen()) return last_error();

  // WinHTTP's own limits only end work that outlives a cancelled request; the deadline below
  // is what ends the request.
  const int budget = static_cast<int>(impl_->timeout.count());
  if (!WinHttpSetTimeouts(request.get(), budget, budget, budget, budget)) return last_error();
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) return last_error();
  if (!impl_->pinned_der.empty()) {
    // The pinned certificate is checked below instead of the system's roots.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) return last_error();
  }

  request.expect_step();
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return last_error();
  if (auto sent = request.wait_step(deadline); !sent) return std::unexpected(sent.error());
  request.expect_step();
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return last_error();
  if (auto headers = request.wait_step(deadline); !headers) return std::unexpected(headers.error());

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

  // The buffer belongs to the context: a read cancelled at the deadline may still fill it.
  RequestContext& shared = request.context();
  for (;;) {
    request.expect_step();
    if (!WinHttpReadData(request.get(), shared.buffer, sizeof shared.buffer, nullptr)) return last_error();
    auto n = request.wait_step(deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (*n > MAX_HTTPS_BODY_BYTES - response.body.size()) return std::unexpected(body_too_long_text());
    response.body.append(shared.buffer, *n);
  }
  return response;
}

}  // namespace nimbra::platform
