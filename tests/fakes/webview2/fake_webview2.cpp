// A stand-in for the WebView2 runtime, for tests under Wine (which has no runtime). It is a DLL
// with the runtime's entry point, registered in a test prefix the way the real runtime is, so
// the program's own lookup finds it. It implements the interfaces the window uses and, instead
// of rendering, plays the page's part from a script:
//   NIMBRA_FAKE_WEBVIEW2_SCRIPT  a JSON list of steps (see README.md)
//   NIMBRA_FAKE_WEBVIEW2_LOG     JSON lines of what the host did and answered
//   NIMBRA_FAKE_WEBVIEW2_FAIL    "environment" or "controller", optionally ":0xHRESULT": that creation
//                                step fails (with that HRESULT)
// Loads go through the host's WebResourceRequested handler exactly as the runtime's would: the
// document, then every file it names in src/href attributes.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/webview2_abi.h"

using namespace nimbra::webview2;
using nlohmann::json;

namespace {

// The HRESULTs used when a failure is asked for by step name alone, without a value of its own.
// The casts are needed because the literals do not fit a signed 32-bit number.
constexpr HRESULT ENVIRONMENT_FAILURE = static_cast<HRESULT>(0x80004005);
constexpr HRESULT CONTROLLER_FAILURE = static_cast<HRESULT>(0x8007139F);
// How long a waiting step may hold up the script when it has no "limit_ms" of its own.
constexpr ULONGLONG WAIT_LIMIT_MS = 30000;

// Accepts null as well as empty text, since the host may pass a null string for a parameter such
// as the user data folder.
std::string narrow(const wchar_t* text) {
  if (!text || !*text) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The converted length counts the terminating null, so three ASCII characters give n = 4 and a
  // string of 3. A failed conversion gives 0 and an empty result.
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  return out;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// What a browser_failed step asked of the creations that follow it ("" for nothing).
std::string failure_after_browser_exit;

// The HRESULT a creation step fails with, when NIMBRA_FAKE_WEBVIEW2_FAIL names it (every
// creation) or a browser_failed step did (the creations after it): "controller" or
// "controller:0x80070005"; S_OK when it succeeds.
HRESULT chosen_failure(const std::string& step, HRESULT usual) {
  const std::string wanted =
      failure_after_browser_exit.empty() ? environment("NIMBRA_FAKE_WEBVIEW2_FAIL") : failure_after_browser_exit;
  // Traced for "controller:0x80070005": the step "controller" does not equal it but matches up to
  // the colon, and the rest is read as hexadecimal, prefix included. The step "environment"
  // matches neither way and succeeds. Plain "controller" gives the caller's usual failure.
  if (wanted == step) return usual;
  if (!wanted.starts_with(step + ":")) return S_OK;
  return static_cast<HRESULT>(std::stoul(wanted.substr(step.size() + 1), nullptr, 16));
}

void record(json entry) {
  const std::string path = environment("NIMBRA_FAKE_WEBVIEW2_LOG");
  if (path.empty()) return;
  // The file is opened, appended to and closed for every entry, so a line is already written out
  // when the process is ended abruptly, as the end_session step does.
  std::ofstream out(path, std::ios::app | std::ios::binary);
  // The compact form keeps an entry on one line, and invalid UTF-8 is replaced instead of making
  // dump() throw.
  out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// Returns a string by the COM rule for output strings: memory from CoTaskMemAlloc, which the
// caller frees with CoTaskMemFree. The copy includes the terminating null, hence the extra
// character.
HRESULT hand_out(const std::string& text, LPWSTR* out) {
  if (!out) return E_POINTER;
  const std::wstring wide = widen(text);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  if (!*out) return E_OUTOFMEMORY;
  std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, *out);
  return S_OK;
}

// IUnknown for one interface and the interfaces it extends; the most derived type is deleted at
// the last release.
template <typename Self, typename I, const IID& Iid, const IID&... Bases>
struct ComObject : I {
  // A new object starts with one reference that belongs to whoever wrote `new`. That code must
  // either hand it on, as CreateWebResourceResponse does, or release it, as the event code does
  // after raising an event.
  LONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    // A base interface is served by the same pointer, because the derived interface begins with
    // the base's methods. Settings thus answers a request for ICoreWebView2Settings with its
    // ICoreWebView2Settings3.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid) || (IsEqualIID(riid, Bases) || ...)) {
      *object = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local variable because the object may be gone by the time it is
    // returned.
    const LONG left = InterlockedDecrement(&refs);
    // The cast to Self matters: the destructor is not virtual, so deleting through this base would
    // skip the members and the clean-up of the derived type.
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }
};

// Fills in an interface method the window does not need. It must still be overridden, or the class
// would stay abstract, and a host that starts to call it gets a clear failure code.
#define NOT_USED(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

// ---- event arguments ---------------------------------------------------------------------------

struct Request final : ComObject<Request, ICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
  std::string uri, method = "GET";
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return hand_out(uri, out); }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR value) override {
    uri = narrow(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return hand_out(method, out); }
};

struct Response final : ComObject<Response, ICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
  IStream* content = nullptr;
  int status = 0;
  std::string reason, headers;
  // Gives back the reference that CreateWebResourceResponse took on the stream.
  ~Response() {
    if (content) content->Release();
  }
  // The caller gets a reference of its own. A response without content succeeds too and hands out
  // null.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override {
    if (content) content->AddRef();
    *out = content;
    return S_OK;
  }
  NOT_USED(put_Content, IStream*)
  NOT_USED(get_Headers, ICoreWebView2HttpResponseHeaders**)
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
    *out = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int value) override {
    status = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* out) override { return hand_out(reason, out); }

  std::string body() const {
    std::string bytes;
    if (!content) return bytes;
    // The stream's position is wherever the host left it, often at the end after writing, so it is
    // rewound before the bytes are read in pieces until a read returns none.
    LARGE_INTEGER zero{};
    content->Seek(zero, STREAM_SEEK_SET, nullptr);
    char buffer[4096];
    ULONG got = 0;
    while (SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0) bytes.append(buffer, got);
    return bytes;
  }
  // Finds the first header called `name`, which must be given in lower case because just the
  // header's own key is lowered. From "Content-Type: text/html\r" the carriage return is cut, the
  // key becomes "content-type" and the value is "text/html". Lines without a colon are passed
  // over.
  std::string header(const std::string& name) const {
    std::istringstream lines(headers);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == name) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return {};
  }
};

// Carries one request to the host and its response back. It owns the request from the start and
// takes a reference on the response when the handler sets one; both are released with it, so
// fetch() reads the response before letting go of the arguments.
struct ResourceArgs final : ComObject<ResourceArgs, ICoreWebView2WebResourceRequestedEventArgs,
                                IID_ICoreWebView2WebResourceRequestedEventArgs> {
  Request* request = new Request;
  Response* response = nullptr;
  ~ResourceArgs() {
    request->Release();
    if (response) response->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    request->AddRef();
    *out = request;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    if (response) response->AddRef();
    *out = response;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    // Only responses made by our own environment exist here.
    if (value) value->AddRef();
    // The new response was referenced above before the old one is released here, so setting the
    // same object twice does not destroy it in between.
    if (response) response->Release();
    response = static_cast<Response*>(value);
    return S_OK;
  }
};

struct MessageArgs final : ComObject<MessageArgs, ICoreWebView2WebMessageReceivedEventArgs,
                               IID_ICoreWebView2WebMessageReceivedEventArgs> {
  std::string source, message_json;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return hand_out(source, out); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override { return hand_out(message_json, out); }
  // Succeeds just for a message that is a JSON string: the text "hi" in quotes comes back as hi,
  // while an object gives E_INVALIDARG and a null pointer. Parsing without exceptions makes
  // malformed text take the same failing path.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    const json parsed = json::parse(message_json, nullptr, false);
    if (!parsed.is_string()) {
      *out = nullptr;
      return E_INVALIDARG;
    }
    return hand_out(parsed.get<std::string>(), out);
  }
};

// The host's handler answers by setting `cancel`, which load() reads once the handlers have run.
struct NavigationArgs final : ComObject<NavigationArgs, ICoreWebView2NavigationStartingEventArgs,
                                  IID_ICoreWebView2NavigationStartingEventArgs> {
  std::string uri;
  BOOL user_initiated = FALSE, cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return hand_out(uri, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    *out = user_initiated;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override {
    *out = FALSE;
    return S_OK;
  }
  NOT_USED(get_RequestHeaders, ICoreWebView2HttpRequestHeaders**)
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
    *out = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
};

// Collects the handler's two possible answers. From them run_step() works out whether the runtime
// would have opened a window of its own; the window that is passed in is noted but not used.
struct NewWindowArgs final : ComObject<NewWindowArgs, ICoreWebView2NewWindowRequestedEventArgs,
                                 IID_ICoreWebView2NewWindowRequestedEventArgs> {
  std::string uri;
  BOOL handled = FALSE;
  bool new_window_given = false;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return hand_out(uri, out); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
    new_window_given = true;
    return S_OK;
  }
  NOT_USED(get_NewWindow, ICoreWebView2**)
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
    *out = handled;
    return S_OK;
  }
};

struct FailedArgs final : ComObject<FailedArgs, ICoreWebView2ProcessFailedEventArgs, IID_ICoreWebView2ProcessFailedEventArgs> {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    *out = kind;
    return S_OK;
  }
};

// ---- the runtime's objects ---------------------------------------------------------------------

// A list of registered handlers of one event, keyed by token.
template <typename Handler>
struct Handlers {
  // Each entry holds one reference on its handler, given back by remove() or clear().
  std::vector<std::pair<__int64, Handler*>> entries;
  // `next` is the view's single counter, shared by its five lists, so a token belongs to one
  // event. It is raised before use, which makes the first token 1.
  HRESULT add(Handler* handler, EventRegistrationToken* token, __int64& next) {
    if (!handler || !token) return E_POINTER;
    handler->AddRef();
    token->value = ++next;
    entries.emplace_back(token->value, handler);
    return S_OK;
  }
  // A token that is not in this list is ignored and still answered with S_OK.
  HRESULT remove(EventRegistrationToken token) {
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->first == token.value) {
        it->second->Release();
        entries.erase(it);
        return S_OK;
      }
    return S_OK;
  }
  void clear() {
    for (auto& [token, handler] : entries) handler->Release();
    entries.clear();
  }
  template <typename... A>
  void raise(A... args) {
    // A handler may remove itself while it runs: call a copy.
    auto copy = entries;
    for (auto& [token, handler] : copy) {
      // The extra reference keeps the handler alive while Invoke runs, even if it removes itself
      // and the list gives up the last other reference.
      handler->AddRef();
      handler->Invoke(args...);
      handler->Release();
    }
  }
};

// Keeps the host's switches by name in one JSON object; the accessors below do no more than pass
// their name to get() and put(). Nothing here changes how the scripted page behaves: the log is
// where a test sees what was switched.
struct Settings final : ComObject<Settings, ICoreWebView2Settings3, IID_ICoreWebView2Settings3, IID_ICoreWebView2Settings,
                                  IID_ICoreWebView2Settings2> {
  json values = json::object();
  HRESULT get(const char* name, BOOL* out, BOOL fallback) {
    *out = values.contains(name) ? (values[name].get<bool>() ? TRUE : FALSE) : fallback;
    return S_OK;
  }
  HRESULT put(const char* name, BOOL value) {
    values[name] = value != FALSE;
    record({{"event", "setting"}, {"name", name}, {"value", value != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* out) override { return get("IsScriptEnabled", out, TRUE); }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL v) override { return put("IsScriptEnabled", v); }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* out) override { return get("IsWebMessageEnabled", out, TRUE); }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL v) override { return put("IsWebMessageEnabled", v); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* out) override {
    return get("AreDefaultScriptDialogsEnabled", out, TRUE);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL v) override {
    return put("AreDefaultScriptDialogsEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* out) override { return get("IsStatusBarEnabled", out, TRUE); }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return put("IsStatusBarEnabled", v); }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* out) override { return get("AreDevToolsEnabled", out, TRUE); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return put("AreDevToolsEnabled", v); }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* out) override {
    return get("AreDefaultContextMenusEnabled", out, TRUE);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override {
    return put("AreDefaultContextMenusEnabled", v);
  }
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* out) override { return get("AreHostObjectsAllowed", out, TRUE); }
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL v) override { return put("AreHostObjectsAllowed", v); }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* out) override { return get("IsZoomControlEnabled", out, TRUE); }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return put("IsZoomControlEnabled", v); }
  HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* out) override {
    return get("IsBuiltInErrorPageEnabled", out, TRUE);
  }
  HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL v) override { return put("IsBuiltInErrorPageEnabled", v); }
  NOT_USED(get_UserAgent, LPWSTR*)
  NOT_USED(put_UserAgent, LPCWSTR)
  HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL* out) override {
    return get("AreBrowserAcceleratorKeysEnabled", out, TRUE);
  }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL v) override {
    return put("AreBrowserAcceleratorKeysEnabled", v);
  }
};

struct Environment;

// The page as the host sees it: it holds the host's event handlers, and the script raises events
// through them. The controller owns the first reference and the host may hold more, so the view
// can outlive its controller.
struct View final : ComObject<View, ICoreWebView2, IID_ICoreWebView2> {
  Environment* environment = nullptr;  // not owned: the controller keeps both alive
  Settings* settings = new Settings;
  __int64 next_token = 0;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> message_received;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_requested;
  Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed;
  // The addresses the host wants to serve itself. filtered() checks requests against them, and a
  // request that matches none is not shown to the host.
  std::vector<std::string> filters;
  // Address of the last navigation that was not cancelled. Reload goes back to it, and a posted
  // message carries it unless the step names another source.
  std::string source;
  // Set by the controller's Close. Navigations still in the queue check it before they load.
  bool closed = false;

  ~View() {
    drop_handlers();
    settings->Release();
  }
  // Called on Close as well as on destruction. A handler may itself hold on to the view, and
  // waiting for the destructor would then keep both alive for good.
  void drop_handlers() {
    navigation_starting.clear();
    message_received.clear();
    new_window_requested.clear();
    resource_requested.clear();
    process_failed.clear();
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    settings->AddRef();
    *out = settings;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return hand_out(source, out); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  NOT_USED(NavigateToString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return navigation_starting.add(h, t, next_token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken t) override {
    return navigation_starting.remove(t);
  }
  NOT_USED(add_ContentLoading, ICoreWebView2ContentLoadingEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_ContentLoading, EventRegistrationToken)
  NOT_USED(add_SourceChanged, ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_SourceChanged, EventRegistrationToken)
  NOT_USED(add_HistoryChanged, ICoreWebView2HistoryChangedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_HistoryChanged, EventRegistrationToken)
  NOT_USED(add_NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_NavigationCompleted, EventRegistrationToken)
  NOT_USED(add_FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_FrameNavigationStarting, EventRegistrationToken)
  NOT_USED(add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_FrameNavigationCompleted, EventRegistrationToken)
  NOT_USED(add_ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_ScriptDialogOpening, EventRegistrationToken)
  NOT_USED(add_PermissionRequested, ICoreWebView2PermissionRequestedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_PermissionRequested, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken* t) override {
    return process_failed.add(h, t, next_token);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken t) override { return process_failed.remove(t); }
  NOT_USED(AddScriptToExecuteOnDocumentCreated, LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*)
  NOT_USED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  NOT_USED(ExecuteScript, LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*)
  NOT_USED(CapturePreview, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*, ICoreWebView2CapturePreviewCompletedHandler*)
  HRESULT STDMETHODCALLTYPE Reload() override;
  // Goes through Navigate, so a reload is logged as "reload" and then "navigate_called" and is
  // loaded from the queue. Before a first load there is nothing to go back to and it fails.
  HRESULT reload_now() {
    record({{"event", "reload"}});
    return source.empty() ? E_FAIL : Navigate(widen(source).c_str());
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override;
  // Logged under an event name of its own and not counted as an answer, so a wait_answers step
  // does not move on because of it.
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    record({{"event", "answer_string"}, {"text", narrow(text)}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return message_received.add(h, t, next_token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken t) override {
    return message_received.remove(t);
  }
  NOT_USED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)
  NOT_USED(get_BrowserProcessId, UINT32*)
  NOT_USED(get_CanGoBack, BOOL*)
  NOT_USED(get_CanGoForward, BOOL*)
  NOT_USED(GoBack)
  NOT_USED(GoForward)
  NOT_USED(GetDevToolsProtocolEventReceiver, LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**)
  NOT_USED(Stop)
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken* t) override {
    return new_window_requested.add(h, t, next_token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken t) override {
    return new_window_requested.remove(t);
  }
  NOT_USED(add_DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_DocumentTitleChanged, EventRegistrationToken)
  NOT_USED(get_DocumentTitle, LPWSTR*)
  NOT_USED(AddHostObjectToScript, LPCWSTR, VARIANT*)
  NOT_USED(RemoveHostObjectFromScript, LPCWSTR)
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
    record({{"event", "devtools_opened"}});
    return S_OK;
  }
  NOT_USED(add_ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler*,
           EventRegistrationToken*)
  NOT_USED(remove_ContainsFullScreenElementChanged, EventRegistrationToken)
  NOT_USED(get_ContainsFullScreenElement, BOOL*)
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
    return resource_requested.add(h, t, next_token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken t) override {
    return resource_requested.remove(t);
  }
  // The resource context is logged, but requests are matched by address alone.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    filters.push_back(narrow(uri));
    record({{"event", "filter"}, {"uri", narrow(uri)}, {"context", static_cast<int>(context)}});
    return S_OK;
  }
};

// Ties the view to the host's window. It owns the view's first reference, while the runtime below
// merely points at the controller, so the host's last release ends it and stops the script from
// reaching it.
struct Controller final : ComObject<Controller, ICoreWebView2Controller4, IID_ICoreWebView2Controller4,
                                    IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2,
                                    IID_ICoreWebView2Controller3> {
  View* view = new View;
  HWND parent = nullptr;
  RECT bounds{};
  BOOL visible = FALSE;
  ~Controller();
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override {
    *out = visible;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    visible = value;
    record({{"event", "visible"}, {"value", value != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
    *out = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    bounds = value;
    // The window's client area is logged beside the new bounds so that a test can compare the two
    // and see whether the view fills the window.
    RECT client{};
    GetClientRect(parent, &client);
    record({{"event", "bounds"},
            {"width", value.right - value.left},
            {"height", value.bottom - value.top},
            {"client_width", client.right - client.left},
            {"client_height", client.bottom - client.top}});
    return S_OK;
  }
  NOT_USED(get_ZoomFactor, double*)
  NOT_USED(put_ZoomFactor, double)
  NOT_USED(add_ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_ZoomFactorChanged, EventRegistrationToken)
  NOT_USED(SetBoundsAndZoomFactor, RECT, double)
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    record({{"event", "move_focus"}, {"reason", static_cast<int>(reason)}});
    return S_OK;
  }
  NOT_USED(add_MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_MoveFocusRequested, EventRegistrationToken)
  NOT_USED(add_GotFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_GotFocus, EventRegistrationToken)
  NOT_USED(add_LostFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_LostFocus, EventRegistrationToken)
  NOT_USED(add_AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_AcceleratorKeyPressed, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
    *out = parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND value) override {
    parent = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    RECT frame{};
    GetWindowRect(parent, &frame);
    record({{"event", "parent_moved"}, {"x", frame.left}, {"y", frame.top}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    // A closed view is not handed out any more, although the object itself may still exist.
    if (view->closed) return E_FAIL;
    view->AddRef();
    *out = view;
    return S_OK;
  }
  NOT_USED(get_DefaultBackgroundColor, UINT32*)
  // COREWEBVIEW2_COLOR {A, R, G, B} by value: recorded as "#AARRGGBB".
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(UINT32 colour) override {
    // Room for "#", eight digits and the null. Alpha is the lowest byte, so A=FF, R=10, G=20, B=30
    // arrives as 0x302010FF and is logged as "#FF102030".
    char text[12];
    std::snprintf(text, sizeof text, "#%02X%02X%02X%02X", colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF,
                  (colour >> 24) & 0xFF);
    record({{"event", "controller_setting"}, {"name", "DefaultBackgroundColor"}, {"value", text}});
    return S_OK;
  }
  NOT_USED(get_RasterizationScale, double*)
  NOT_USED(put_RasterizationScale, double)
  NOT_USED(get_ShouldDetectMonitorScaleChanges, BOOL*)
  NOT_USED(put_ShouldDetectMonitorScaleChanges, BOOL)
  NOT_USED(add_RasterizationScaleChanged, ICoreWebView2RasterizationScaleChangedEventHandler*, EventRegistrationToken*)
  NOT_USED(remove_RasterizationScaleChanged, EventRegistrationToken)
  NOT_USED(get_BoundsMode, int*)
  NOT_USED(put_BoundsMode, int)
  HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* out) override {
    *out = allow_external_drop;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) override {
    allow_external_drop = value;
    record({{"event", "controller_setting"}, {"name", "AllowExternalDrop"}, {"value", value != FALSE}});
    return S_OK;
  }
  BOOL allow_external_drop = TRUE;
};

// Makes the other objects for the host: a controller is delivered later through the handler, a
// response at once.
struct Environment final : ComObject<Environment, ICoreWebView2Environment, IID_ICoreWebView2Environment> {
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    // The new response's first reference passes to the caller. The stream gets one more because
    // the response keeps it for later reading.
    auto* response = new Response;
    if (content) content->AddRef();
    response->content = content;
    response->status = status;
    response->reason = narrow(reason);
    response->headers = narrow(headers);
    *out = response;
    return S_OK;
  }
};

// ---- the scripted page -------------------------------------------------------------------------

// The one runtime of this process (a test program has one window).
struct Runtime {
  std::deque<std::function<void()>> tasks;  // run on the host's thread, in order
  Environment* environment = nullptr;
  // Not owned. It is null before a controller is created and again after the host's last release,
  // and tick() holds the script while it is null.
  Controller* controller = nullptr;
  json steps = json::array();
  std::size_t next_step = 0;
  // Start of the current step's waiting time, set anew after each finished step; both sleep and
  // the time limits count from it.
  ULONGLONG waiting_since = 0;
  // Totals for the whole process that are not reset between steps: a second wait_load needs a
  // count of 2 to wait for a second load.
  int loads = 0, answers = 0, reloads = 0;
  UINT_PTR timer = 0;
} runtime;

void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD);

// Queues work for the host's thread, so a completion handler runs after the call that asked for it
// has returned, as with the real runtime. The timer has no window, so its ticks arrive through the
// message loop of the thread that set it: the first call has to come from the thread that pumps
// the window's messages. Once started, the timer also drives the script.
void later(std::function<void()> task) {
  runtime.tasks.push_back(std::move(task));
  if (!runtime.timer) runtime.timer = SetTimer(nullptr, 0, 10, tick);
}

bool filtered(const View& view, const std::string& uri) {
  for (const auto& filter : view.filters) {
    // A star counts as a wildcard just at the end: "abc*" accepts "abcd", while a filter without
    // it must equal the whole address. The && binds before the ?:, so an empty filter goes to the
    // comparison.
    if (!filter.empty() && filter.back() == '*' ? uri.starts_with(filter.substr(0, filter.size() - 1)) : uri == filter)
      return true;
  }
  return false;
}

// One request through the host's resource handler, recorded; the body when it answered 200.
std::string fetch(View& view, const std::string& uri, const char* what, const std::string& method = "GET") {
  // The logged status tells three outcomes apart: 0 when no filter covers the address, -1 when the
  // host was asked but set no response, and otherwise the response's own status.
  json entry = {{"event", what}, {"uri", uri}, {"method", method}};
  std::string body;
  if (!filtered(view, uri)) {
    entry["status"] = 0;  // would go to the network: never here
  } else {
    auto* args = new ResourceArgs;
    args->request->uri = uri;
    args->request->method = method;
    // The handlers run inside this call, so the response can be read directly after it. The
    // arguments are released last because they own that response.
    view.resource_requested.raise(static_cast<ICoreWebView2*>(&view), static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args));
    if (args->response) {
      entry["status"] = args->response->status;
      entry["content_type"] = args->response->header("content-type");
      entry["allow"] = args->response->header("allow");
      entry["content_security_policy"] = args->response->header("content-security-policy");
      body = args->response->body();
      entry["bytes"] = body.size();
    } else {
      entry["status"] = -1;  // the handler gave no response
    }
    args->Release();
  }
  record(entry);
  // Just a 200 yields a body, so links inside an error page are not followed by load().
  return entry["status"] == 200 ? body : std::string();
}

// The address of a src/href value relative to the document's.
std::string resolve(const std::string& document, const std::string& reference) {
  if (reference.find("://") != std::string::npos) return reference;
  // The search starts three characters on to step over "://", so it finds the slash that ends the
  // host part.
  const auto origin_end = document.find('/', document.find("://") + 3);
  if (!reference.empty() && reference[0] == '/') return document.substr(0, origin_end) + reference;
  return document.substr(0, document.rfind('/') + 1) + reference;
}

// A navigation as the runtime makes it: NavigationStarting, then the document and its files.
void load(View& view, const std::string& uri, bool from_page) {
  auto* args = new NavigationArgs;
  args->uri = uri;
  // A navigation begun by the page is reported as the user's, one begun by the host's Navigate is
  // not.
  args->user_initiated = from_page;
  view.navigation_starting.raise(static_cast<ICoreWebView2*>(&view), static_cast<ICoreWebView2NavigationStartingEventArgs*>(args));
  // Read before the release, which destroys the arguments unless the host kept a reference.
  const bool cancelled = args->cancel != FALSE;
  args->Release();
  record({{"event", "navigation"}, {"uri", uri}, {"from_page", from_page}, {"cancelled", cancelled}});
  // A cancelled navigation asks for nothing, leaves the view's source as it was and is not
  // counted, so a wait_load step does not see it.
  if (cancelled) return;
  const std::string document = fetch(view, uri, "document");
  // Set whatever status the document came back with, so a reload can try an address that failed.
  view.source = uri;
  // Compiled once. It finds values in double quotes, so an attribute written with single quotes is
  // not fetched.
  static const std::regex reference(R"re((?:src|href)="([^"]+)")re");
  for (std::sregex_iterator it(document.begin(), document.end(), reference), end; it != end; ++it)
    fetch(view, resolve(uri, (*it)[1].str()), "resource");
  // Counted after the last file was requested: once wait_load passes, the log already holds the
  // requests of that page.
  ++runtime.loads;
  record({{"event", "loaded"}, {"uri", uri}, {"count", runtime.loads}});
}

HRESULT STDMETHODCALLTYPE View::Navigate(LPCWSTR uri) {
  const std::string target = narrow(uri);
  record({{"event", "navigate_called"}, {"uri", target}});
  // The queued task holds a plain pointer, so it takes a reference now and gives it back when it
  // has run; the host may let go of the view in between.
  AddRef();
  later([this, target] {
    if (!closed) load(*this, target, false);
    Release();
  });
  return S_OK;
}

HRESULT STDMETHODCALLTYPE View::Reload() {
  // Counts the calls, including one that fails because nothing was loaded yet, and so a
  // wait_reloads step sees it too.
  ++runtime.reloads;
  return reload_now();
}

HRESULT STDMETHODCALLTYPE View::PostWebMessageAsJson(LPCWSTR text) {
  const std::string message = narrow(text);
  // Text that is not valid JSON is logged as a string instead of being lost, and it still counts
  // as an answer.
  json parsed = json::parse(message, nullptr, false);
  // The runtime may only be called on the window's thread; a worker's answer must be carried there.
  const HWND parent = runtime.controller ? runtime.controller->parent : nullptr;
  const bool on_window_thread = parent && GetWindowThreadProcessId(parent, nullptr) == GetCurrentThreadId();
  record({{"event", "answer"},
          {"message", parsed.is_discarded() ? json(message) : parsed},
          {"on_window_thread", on_window_thread}});
  ++runtime.answers;
  return S_OK;
}

// The host let go of its view for good: no step may reach it any more.
Controller::~Controller() {
  // Compared first because the host may already have created a new controller when it drops the
  // old one; the pointer to the new one must then stay.
  if (runtime.controller == this) runtime.controller = nullptr;
  view->Release();
}

// Ends the view's work but not the objects: they live until the last release. With the handlers
// dropped, an event raised later reaches nobody.
HRESULT STDMETHODCALLTYPE Controller::Close() {
  record({{"event", "controller_closed"}});
  view->closed = true;
  view->drop_handlers();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  // The task below captures plain pointers, so the handler and this environment are each
  // referenced here and released at the task's end.
  handler->AddRef();
  AddRef();
  later([this, parent, handler] {
    // The failure is looked up when the task runs, not when the host asked, so it reflects the
    // last browser_failed step that ran before it.
    if (const HRESULT failure = chosen_failure("controller", CONTROLLER_FAILURE); FAILED(failure)) {
      record({{"event", "controller_failed"}});
      handler->Invoke(failure, nullptr);
    } else {
      auto* controller = new Controller;
      controller->parent = parent;
      controller->view->environment = this;
      // Set before the handler is called, because the host may use the new view from inside it,
      // and PostWebMessageAsJson looks up the window here.
      runtime.controller = controller;
      record({{"event", "controller_created"}});
      handler->Invoke(S_OK, controller);
      controller->Release();  // the host holds its own reference now
    }
    handler->Release();
    Release();
  });
  return S_OK;
}

// Carries out one step by the name in "do". Most actions need a live controller, and where it is
// missing they fall through to the last branch with the unknown names and are logged as not run.
void run_step(const json& step) {
  const std::string action = step.value("do", "");
  View* view = runtime.controller ? runtime.controller->view : nullptr;
  if (action == "post" && view) {
    auto* args = new MessageArgs;
    // A step can name another source, which lets a test post a message that seems to come from a
    // foreign page.
    args->source = step.value("source", view->source);
    args->message_json = step["message"].dump();
    record({{"event", "posted"}, {"source", args->source}, {"message", step["message"]}});
    view->message_received.raise(static_cast<ICoreWebView2*>(view), static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args));
    args->Release();
  } else if (action == "fetch" && view) {
    // Like a request made by a script in the page: it goes through the host's handler with the
    // given method, but does not change the view's source or the load count.
    fetch(*view, step.value("uri", ""), "fetch", step.value("method", "GET"));
  } else if (action == "navigate" && view) {
    load(*view, step.value("uri", ""), true);
  } else if (action == "new_window" && view) {
    auto* args = new NewWindowArgs;
    args->uri = step.value("uri", "");
    view->new_window_requested.raise(static_cast<ICoreWebView2*>(view), static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args));
    // Unhandled, the runtime would open a window of its own.
    record({{"event", "new_window"}, {"uri", args->uri}, {"handled", args->handled != FALSE},
            {"opened_by_runtime", args->handled == FALSE && !args->new_window_given}});
    args->Release();
  } else if ((action == "renderer_failed" || action == "browser_failed" || action == "process_failed") && view) {
    auto* args = new FailedArgs;
    if (action == "browser_failed") {
      args->kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
      // Replaces what an earlier browser_failed step asked for. chosen_failure() prefers it to the
      // environment variable, so a test can let the first creation succeed and a later one fail.
      failure_after_browser_exit = step.value("then_fail", "");
    }
    if (action == "process_failed") args->kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(step.value("kind", 1));
    // The document is gone with a renderer; the view's source stays, as the runtime's does.
    record({{"event", action}, {"kind", static_cast<int>(args->kind)}});
    view->process_failed.raise(static_cast<ICoreWebView2*>(view), static_cast<ICoreWebView2ProcessFailedEventArgs*>(args));
    args->Release();
  } else if ((action == "minimize" || action == "restore") && runtime.controller) {
    record({{"event", action}});
    ShowWindow(runtime.controller->parent, action == "minimize" ? SW_MINIMIZE : SW_RESTORE);
  } else if (action == "move_window" && runtime.controller) {
    record({{"event", "move_window"}, {"x", step.value("x", 0)}, {"y", step.value("y", 0)}});
    // The zero width and height are ignored because of SWP_NOSIZE; just the position changes,
    // without raising or activating the window.
    SetWindowPos(runtime.controller->parent, nullptr, step.value("x", 0), step.value("y", 0), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  } else if (action == "tcp_connect") {
    // The connection is made from inside the host's own process to the loopback address and closed
    // at once. The log tells whether something accepted it on that port.
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(step.value("port", 0)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(s);
    record({{"event", "tcp_connect"}, {"port", step.value("port", 0)}, {"connected", connected}});
  } else if (action == "end_session" && runtime.controller) {
    // What Windows does at a logoff or shutdown: ask, tell, then end the program itself.
    const HWND window = runtime.controller->parent;
    // SendMessage waits for the window's answer. The answer is logged but not obeyed: the session
    // ends in either case.
    const LRESULT may_end = SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    record({{"event", "query_end_session"}, {"may_end", may_end != 0}});
    record({{"event", "end_session_sent"}});
    SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    record({{"event", "session_ended"}});
    // Ends the process without destructors or exit handlers. The lines logged so far are kept,
    // since record() closes the file each time.
    TerminateProcess(GetCurrentProcess(), 0);
  } else if (action == "close" && runtime.controller) {
    record({{"event", "close_requested"}});
    // Posted, not sent, so this step returns before the window acts on it and the host does not
    // tear down its view in the middle of run_step().
    PostMessageW(runtime.controller->parent, WM_CLOSE, 0, 0);  // what the close button sends
  } else {
    record({{"event", "step_not_run"}, {"step", step}});
  }
}

// Whether a waiting step may go on; a wait that runs out is recorded and passed.
bool ready_for(const json& step) {
  const std::string action = step.value("do", "");
  bool ready = true;
  // The counts are totals, so waiting for something that has already happened passes at once.
  if (action == "wait_load") ready = runtime.loads >= step.value("count", 1);
  else if (action == "wait_answers") ready = runtime.answers >= step.value("count", 1);
  else if (action == "wait_reloads") ready = runtime.reloads >= step.value("count", 1);
  else if (action == "wait_shown") ready = IsWindowVisible(runtime.controller->parent) != FALSE;
  // A test outside the program says when the page may go on (an installer ran, a child waits).
  else if (action == "wait_file") ready = GetFileAttributesW(widen(step.value("path", "")).c_str()) != INVALID_FILE_ATTRIBUTES;
  else if (action == "sleep") ready = GetTickCount64() - runtime.waiting_since >= step.value("ms", 0ULL);
  else return true;
  // The limit applies to sleep as well: with the default of 30000 ms, a sleep of 40000 is logged
  // as timed out soon after 30 seconds unless it brings a larger "limit_ms".
  if (!ready && GetTickCount64() - runtime.waiting_since > step.value("limit_ms", WAIT_LIMIT_MS)) {
    record({{"event", "wait_timed_out"}, {"step", step}});
    return true;
  }
  return ready;
}

void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
  // Queued work comes before the script, so a creation or navigation is finished before the next
  // step looks at its result. Each task is taken off the queue before it runs because it may queue
  // more, which this loop then runs too.
  while (!runtime.tasks.empty()) {
    auto task = std::move(runtime.tasks.front());
    runtime.tasks.pop_front();
    task();
  }
  // Without a controller the script stays where it is, for example until the host has made a new
  // view after a browser failure. Queued tasks above still run, or that view could not come about.
  if (!runtime.controller) return;
  while (runtime.next_step < runtime.steps.size()) {
    const json& step = runtime.steps[runtime.next_step];
    // Tried again at the next tick, about 10 ms later. Steps that are ready follow one another
    // within a single tick, while a navigation the host starts in response is queued for the next
    // one; a step that relies on it needs a wait_load before it.
    if (!ready_for(step)) return;
    const std::string action = step.value("do", "");
    // Waiting steps have done their part once ready_for() lets them pass, so there is nothing to
    // run.
    if (!action.starts_with("wait_") && action != "sleep") run_step(step);
    ++runtime.next_step;
    runtime.waiting_since = GetTickCount64();
    // Leaves the tick so that the message loop can deliver the posted WM_CLOSE before further
    // steps are tried.
    if (action == "close") return;
  }
}

void load_script() {
  const std::string path = environment("NIMBRA_FAKE_WEBVIEW2_SCRIPT");
  // A host that creates its view again after a browser failure continues the same script.
  if (path.empty() || !runtime.steps.empty()) return;
  std::ifstream in(path, std::ios::binary);
  // Parsed without exceptions: a missing or malformed file gives a value that is no array, which
  // is logged, and the host then runs with no steps.
  json steps = json::parse(in, nullptr, false);
  if (steps.is_array()) runtime.steps = std::move(steps);
  else record({{"event", "script_unreadable"}, {"path", path}});
  // The first step's waiting time starts here, so it includes the time the host takes to create
  // its view.
  runtime.waiting_since = GetTickCount64();
}

// Both exported entry points end here and differ just in the `entry` text that is logged. The host
// gets S_OK straight away, and success or failure reaches it later through the handler, on a tick
// of its own message loop.
HRESULT create_environment(PCWSTR user_data_folder, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler,
                           const char* entry) {
  if (!handler) return E_POINTER;
  record({{"event", "environment_requested"}, {"entry", entry}, {"user_data_folder", narrow(user_data_folder)}});
  load_script();
  // Keeps the handler alive until the queued task has called it.
  handler->AddRef();
  later([handler] {
    if (const HRESULT failure = chosen_failure("environment", ENVIRONMENT_FAILURE); FAILED(failure)) {
      record({{"event", "environment_failed"}});
      handler->Invoke(failure, nullptr);
    } else {
      auto* created = new Environment;
      runtime.environment = created;
      handler->Invoke(S_OK, created);
      // Gives up the creator's reference, so the environment lives on just if the host took one of
      // its own in the handler.
      created->Release();
    }
    handler->Release();
  });
  return S_OK;
}

}  // namespace

// The installed runtime's entry point.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool, int, PCWSTR user_data_folder, IUnknown*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // The unnamed parameters, the options object among them, have no influence here; the folder is
  // merely logged.
  return create_environment(user_data_folder, handler, "installed runtime");
}

// The shipped loader's entry point: the same DLL, copied beside a program as WebView2Loader.dll.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data_folder, IUnknown*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  return create_environment(user_data_folder, handler, "loader beside the program");
}
