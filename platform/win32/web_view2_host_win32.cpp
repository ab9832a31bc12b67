// The window's content on Windows: the page in WebView2. The page's files are served from the
// program under one https origin that never resolves (WebResourceRequested); the page's calls
// arrive as web messages with a call id and go back as web messages with the same id. Only our
// origin loads in the view and only it may call the core; outside links go to the link opener,
// from the window's loop.
#include <windows.h>
#include <shlwapi.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nimbra/page_policy.h"
#include "platform/page_origin.h"
#include "platform/protected_folders.h"
#include "platform/win32/com_ref_win32.h"
#include "platform/win32/link_opener_win32.h"
#include "platform/win32/os_error.h"
#include "platform/win32/web_view2_loader_win32.h"
#include "platform/win32/web_view_data_folder_win32.h"
#include "platform/win32/web_view_win32.h"
#include "platform/win32/webview2_abi.h"

namespace nimbra::platform {

using namespace webview2;

namespace {

constexpr DWORD CREATION_LIMIT_MS = 60000;  // safety net: a runtime that never answers
// The page asks the core for the stack's status every 2 s and for its log lines more often: a
// page that sends nothing for this long after the runtime called it unresponsive is hung.
constexpr UINT UNRESPONSIVE_LIMIT_MS = 5000;
constexpr const char* REFUSED_CALL = "command call refused: not from the application's page";

using EnvironmentCompleted = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                      ICoreWebView2Environment*>;
using ControllerCompleted = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                     IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                     ICoreWebView2Controller*>;
using ResourceRequested = Callback<ICoreWebView2WebResourceRequestedEventHandler,
                                   IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                   ICoreWebView2WebResourceRequestedEventArgs*>;
using MessageReceived = Callback<ICoreWebView2WebMessageReceivedEventHandler,
                                 IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationStarting = Callback<ICoreWebView2NavigationStartingEventHandler,
                                    IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = Callback<ICoreWebView2NewWindowRequestedEventHandler,
                                    IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NewWindowRequestedEventArgs*>;
using ProcessFailed = Callback<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
                               ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;

// One registered event handler of the view; removed when dropped.
class EventRegistration {
 public:
  using Remove = decltype(&ICoreWebView2::remove_NavigationStarting);
  EventRegistration(ComRef<ICoreWebView2> source, EventRegistrationToken token, Remove remove)
      : source_(std::move(source)), token_(token), remove_(remove) {}
  EventRegistration(EventRegistration&& other) noexcept
      : source_(std::move(other.source_)), token_(other.token_), remove_(other.remove_) {}
  EventRegistration(const EventRegistration&) = delete;
  ~EventRegistration() {
    if (source_) (source_.get()->*remove_)(token_);
  }

 private:
  ComRef<ICoreWebView2> source_;
  EventRegistrationToken token_;
  Remove remove_;
};

}  // namespace

// Where an episode of an unresponsive page stands. The runtime raises the event again every few
// seconds while the page hangs; one episode gets at most one reload, and it ends when the page
// speaks again.
enum class Unresponsive { no, waiting_for_page, reloaded };

// Everything of the view that callbacks reach. Answers of worker commands hold it weakly: an
// answer that arrives after the window closed finds nothing and is dropped.
struct WebViewCore {
  HWND window = nullptr;
  WindowLoop loop;  // work for the window's thread, from the runtime's events and the workers
  COLORREF background = RGB(255, 255, 255);
  const ShellConfig* config = nullptr;
  std::wstring start_uri;
  std::wstring user_data_folder;
  bool recovering = false;  // created again after the runtime's browser process ended
  ComRef<ICoreWebView2Environment> environment;
  ComRef<ICoreWebView2Controller> controller;
  ComRef<ICoreWebView2> view;
  std::vector<EventRegistration> events;  // declared after view: removed before it is released
  bool ready = false;
  std::optional<std::string> failure;
  Unresponsive unresponsive = Unresponsive::no;
  bool visible = true;
};

namespace {

// The timer that ends the wait for a hung page is keyed by the core's address: a timer
// procedure has no other context, and the core ends that timer before it goes away.
UINT_PTR unresponsive_timer_id(const WebViewCore& core) { return reinterpret_cast<UINT_PTR>(&core); }

void end_unresponsive_wait(WebViewCore& core) {
  if (core.window) KillTimer(core.window, unresponsive_timer_id(core));
}

}  // namespace

struct WebView {
  std::shared_ptr<WebViewCore> core;
};

void WebViewDeleter::operator()(WebView* web_view) const {
  if (!web_view) return;
  if (auto& core = web_view->core) {
    end_unresponsive_wait(*core);
    core->events.clear();
    // Close drops the runtime's references to our handlers and ends the view's processes.
    if (core->controller) core->controller->Close();
    core->view = {};
    core->controller = {};
    core->environment = {};
  }
  web_view->core.reset();
  delete web_view;
}

namespace {

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Sends one answer envelope to the page on the loop's thread.
void post_answer(const std::weak_ptr<WebViewCore>& weak, nlohmann::json envelope) {
  auto core = weak.lock();
  if (!core || !core->window) return;
  core->loop->post([weak, text = json_text(envelope)] {
    if (auto alive = weak.lock(); alive && alive->view) alive->view->PostWebMessageAsJson(widen(text).c_str());
  });
}

void answer_error(const std::weak_ptr<WebViewCore>& core, const nlohmann::json& id, std::string text) {
  post_answer(core, {{"id", id}, {"error", std::move(text)}});
}

void on_page_message(const std::shared_ptr<WebViewCore>& core, ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoTaskString source, json;
  args->get_Source(source.put());
  if (FAILED(args->get_WebMessageAsJson(json.put()))) return;
  const nlohmann::json message = nlohmann::json::parse(narrow(json.text()), nullptr, /*allow_exceptions=*/false);
  // Without a call id there is no one to answer.
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number()) return;
  const nlohmann::json id = message["id"];
  const std::weak_ptr<WebViewCore> weak = core;

  // Only the page served from our own origin may call the core: exact scheme, host and port.
  if (classify_navigation(narrow(source.text())) != Navigation::page) return answer_error(weak, id, REFUSED_CALL);
  // The page speaks: whatever hung is over.
  if (core->unresponsive != Unresponsive::no) {
    end_unresponsive_wait(*core);
    core->unresponsive = Unresponsive::no;
  }

  const auto text_field = [&](const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  const std::string kind = text_field("kind");
  if (kind == "version") return post_answer(weak, {{"id", id}, {"ok", core->config->version}});
  if (kind != "invoke") return answer_error(weak, id, "unknown kind of bridge message");
  std::string arguments = text_field("args");
  if (arguments.empty()) arguments = "{}";
  auto answered = std::make_shared<std::atomic<bool>>(false);
  core->config->on_call(text_field("name"), arguments, [weak, id, answered](CallAnswer answer) {
    if (answered->exchange(true)) return;
    if (!answer) return answer_error(weak, id, std::move(answer.error()));
    nlohmann::json result = nlohmann::json::parse(*answer, nullptr, /*allow_exceptions=*/false);
    if (result.is_discarded()) return answer_error(weak, id, "the core answered text that is not JSON");
    post_answer(weak, {{"id", id}, {"ok", std::move(result)}});
  });
}

void serve_page_file(WebViewCore& core, ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComRef<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  CoTaskString uri, method;
  request->get_Uri(uri.put());
  request->get_Method(method.put());

  const auto path = page_path_of(narrow(uri.text()));
  const PageFile* file = path ? find_page_file(core.config->page, *path) : nullptr;
  ComRef<ICoreWebView2WebResourceResponse> response;
  if (method.text() != L"GET") {
    core.environment->CreateWebResourceResponse(nullptr, 405, L"Method Not Allowed", L"Allow: GET", response.put());
  } else if (!file) {
    core.environment->CreateWebResourceResponse(nullptr, 404, L"Not Found",
                                                L"Content-Type: text/plain; charset=utf-8", response.put());
  } else {
    // The bytes live in the executable; the stream keeps its own copy for the runtime.
    ComRef<IStream> content(SHCreateMemStream(reinterpret_cast<const BYTE*>(file->bytes.data()),
                                              static_cast<UINT>(file->bytes.size())));
    // The page runs only the scripts and styles it was built with.
    const std::wstring headers = L"Content-Type: " + widen(file->mime_type) + L"\r\nCache-Control: no-store" +
                                 L"\r\nContent-Security-Policy: " + widen(build::kPageContentSecurityPolicy);
    core.environment->CreateWebResourceResponse(content.get(), 200, L"OK", headers.c_str(), response.put());
  }
  if (response) args->put_Response(response.get());
}

// Registers one handler on the view and keeps its registration.
template <typename Add, typename I>
HRESULT register_event(WebViewCore& core, Add add, EventRegistration::Remove remove, ComRef<I> handler) {
  EventRegistrationToken token{};
  const HRESULT result = (core.view.get()->*add)(handler.get(), &token);
  if (SUCCEEDED(result)) core.events.emplace_back(core.view, token, remove);
  return result;
}

void recreate_view(const std::shared_ptr<WebViewCore>& core);

// The page is gone with its renderer; the core's state is not. Loading the page again makes it
// ask the core for the state as at start-up.
void reload_page(WebViewCore& core) {
  if (!core.view) return;
  if (FAILED(core.view->Reload())) core.view->Navigate(core.start_uri.c_str());
}

void CALLBACK unresponsive_wait_ended(HWND window, UINT, UINT_PTR id, DWORD) {
  KillTimer(window, id);
  auto& core = *reinterpret_cast<WebViewCore*>(id);
  if (core.unresponsive != Unresponsive::waiting_for_page) return;
  core.unresponsive = Unresponsive::reloaded;
  reload_page(core);
}

// The platform has no journal of its own (that lives in the core): what the runtime repairs by
// itself goes to the debugger's output.
void note_for_debugger(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  const std::wstring text = L"Nimbra VPN: a WebView2 runtime process failed (kind " + std::to_wstring(kind) +
                            L"); the runtime starts it again itself\n";
  OutputDebugStringW(text.c_str());
}

void on_process_failed(const std::shared_ptr<WebViewCore>& core, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      // This reload also answers a hang the page was in.
      end_unresponsive_wait(*core);
      if (core->unresponsive == Unresponsive::waiting_for_page) core->unresponsive = Unresponsive::reloaded;
      reload_page(*core);
      return;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: {
      // Not from inside the dying view's own event: from the loop.
      const std::weak_ptr<WebViewCore> weak = core;
      core->loop->post([weak] {
        if (auto again = weak.lock()) recreate_view(again);
      });
      return;
    }
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      // Give the page a few seconds to speak before reloading it; one reload per episode.
      if (core->unresponsive != Unresponsive::no) return;
      if (SetTimer(core->window, unresponsive_timer_id(*core), UNRESPONSIVE_LIMIT_MS, unresponsive_wait_ended))
        core->unresponsive = Unresponsive::waiting_for_page;
      return;
    default:
      note_for_debugger(kind);
      return;
  }
}

// Outside links leave the runtime's event first: opening one may show a dialog, and the runtime
// allows no modal UI inside its handlers.
void open_link_from_loop(const WindowLoop& loop, HWND window, std::string target) {
  loop->post([window, target = std::move(target)] { open_outside_link(window, target); });
}

// Settings of newer runtimes; an older runtime lacks the interface and the view goes on without.
void turn_off_browser_extras(ICoreWebView2Settings& settings, ICoreWebView2Controller& controller) {
  ComRef<ICoreWebView2Settings3> settings3;
  // F5, Ctrl+R, Ctrl+P, Ctrl+F and the like would reload, print or search the page; copy and paste stay.
  if (SUCCEEDED(settings.QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(settings3.put()))))
    settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  ComRef<ICoreWebView2Controller4> controller4;
  // A file dropped on the window would otherwise be opened as a page.
  if (SUCCEEDED(controller.QueryInterface(IID_ICoreWebView2Controller4, reinterpret_cast<void**>(controller4.put()))))
    controller4->put_AllowExternalDrop(FALSE);
}

// What the view shows before the page paints: the window's own background, so that a dark window
// never flashes white. COREWEBVIEW2_COLOR is {A, R, G, B}, four bytes passed by value.
void set_background(ICoreWebView2Controller& controller, COLORREF colour) {
  ComRef<ICoreWebView2Controller2> controller2;
  if (FAILED(controller.QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(controller2.put()))))
    return;
  const UINT32 argb = 0xFFu | (UINT32{GetRValue(colour)} << 8) | (UINT32{GetGValue(colour)} << 16) |
                      (UINT32{GetBValue(colour)} << 24);
  controller2->put_DefaultBackgroundColor(argb);
}

// The controller exists: configure the view, wire its events and open the start page.
HRESULT set_up_view(const std::shared_ptr<WebViewCore>& core) {
  set_background(*core->controller.get(), core->background);
  HRESULT result = core->controller->get_CoreWebView2(core->view.put());
  if (FAILED(result) || !core->view) return FAILED(result) ? result : E_POINTER;

  ComRef<ICoreWebView2Settings> settings;
  if (SUCCEEDED(core->view->get_Settings(settings.put())) && settings) {
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);
    turn_off_browser_extras(*settings.get(), *core->controller.get());
  }

  const std::weak_ptr<WebViewCore> weak = core;
  WebViewCore& c = *core;
  const HRESULT results[] = {
      register_event(c, &ICoreWebView2::add_WebResourceRequested, &ICoreWebView2::remove_WebResourceRequested,
                     ResourceRequested::make([weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                       if (auto alive = weak.lock(); alive && args) serve_page_file(*alive, args);
                       return S_OK;
                     })),
      register_event(c, &ICoreWebView2::add_WebMessageReceived, &ICoreWebView2::remove_WebMessageReceived,
                     MessageReceived::make([weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                       if (auto alive = weak.lock(); alive && args) on_page_message(alive, args);
                       return S_OK;
                     })),
      register_event(c, &ICoreWebView2::add_NavigationStarting, &ICoreWebView2::remove_NavigationStarting,
                     NavigationStarting::make([window = c.window, loop = c.loop](ICoreWebView2*,
                                                                  ICoreWebView2NavigationStartingEventArgs* args) {
                       if (!args) return S_OK;
                       CoTaskString uri;
                       args->get_Uri(uri.put());
                       const std::string target = narrow(uri.text());
                       const Navigation kind = classify_navigation(target);
                       // Nothing but our own page loads in the window: nothing from outside may
                       // reach the bridge. Outside links open in the system's browser instead.
                       if (kind != Navigation::page) args->put_Cancel(TRUE);
                       if (kind == Navigation::outside_link) open_link_from_loop(loop, window, target);
                       return S_OK;
                     })),
      register_event(c, &ICoreWebView2::add_NewWindowRequested, &ICoreWebView2::remove_NewWindowRequested,
                     NewWindowRequested::make([window = c.window, loop = c.loop](ICoreWebView2*,
                                                                  ICoreWebView2NewWindowRequestedEventArgs* args) {
                       if (!args) return S_OK;
                       args->put_Handled(TRUE);  // the program has one window: no other ever opens
                       CoTaskString uri;
                       args->get_Uri(uri.put());
                       const std::string target = narrow(uri.text());
                       if (classify_navigation(target) == Navigation::outside_link) open_link_from_loop(loop, window, target);
                       return S_OK;
                     })),
      register_event(c, &ICoreWebView2::add_ProcessFailed, &ICoreWebView2::remove_ProcessFailed,
                     ProcessFailed::make([weak](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                       auto alive = weak.lock();
                       COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
                       if (alive && args && SUCCEEDED(args->get_ProcessFailedKind(&kind))) on_process_failed(alive, kind);
                       return S_OK;
                     })),
  };
  for (const HRESULT each : results)
    if (FAILED(each)) return each;

  const std::wstring filter = widen(page_origin()) + L"*";
  result = core->view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FAILED(result)) return result;

  RECT client;
  GetClientRect(core->window, &client);
  core->controller->put_Bounds(client);
  core->controller->put_IsVisible(core->visible ? TRUE : FALSE);
  return core->view->Navigate(core->start_uri.c_str());
}

// Pumps this thread's messages until the view is ready or has failed.
void wait_for_creation(WebViewCore& core) {
  const ULONGLONG deadline = GetTickCount64() + CREATION_LIMIT_MS;
  while (!core.ready && !core.failure) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) {
      core.failure = "the WebView2 runtime did not create the view within 60 s";
      return;
    }
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG message;
    while (!core.ready && !core.failure && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(message.wParam));
        core.failure = "the window was closed while the view was being created";
        return;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

// A creation step failed. At start-up the build reports it; later, with the window open, the
// program cannot go on without its page: the user is told and the window closes, so the exit hook
// stops the stack. The message box waits for the loop: the runtime allows no modal UI inside the
// completion handler that reports the failure.
void fail(WebViewCore& core, std::string text) {
  core.failure = text;
  if (!core.recovering) return;
  core.loop->post([window = core.window, text = std::move(text)] {
    show_fatal_error("the window's web view ended and could not be created again: " + text);
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
}

// Starts creating the environment and then the controller; later `ready` or `failure` is set.
std::expected<void, std::string> begin_creation(const std::shared_ptr<WebViewCore>& core) {
  const std::weak_ptr<WebViewCore> weak = core;
  auto on_controller = ControllerCompleted::make([weak](HRESULT result, ICoreWebView2Controller* controller) {
    auto alive = weak.lock();
    if (!alive) return S_OK;
    if (FAILED(result) || !controller) {
      fail(*alive, webview2_failed_text("create its view", FAILED(result) ? result : E_POINTER, alive->user_data_folder));
      return S_OK;
    }
    alive->controller = ComRef<ICoreWebView2Controller>::share(controller);
    const HRESULT set_up = set_up_view(alive);
    if (FAILED(set_up)) fail(*alive, webview2_failed_text("set up its view", set_up, alive->user_data_folder));
    else {
      alive->ready = true;
      alive->recovering = false;
    }
    return S_OK;
  });
  auto on_environment = EnvironmentCompleted::make(
      [weak, on_controller](HRESULT result, ICoreWebView2Environment* environment) {
        auto alive = weak.lock();
        if (!alive) return S_OK;
        if (FAILED(result) || !environment) {
          fail(*alive,
               webview2_failed_text("create its environment", FAILED(result) ? result : E_POINTER, alive->user_data_folder));
          return S_OK;
        }
        alive->environment = ComRef<ICoreWebView2Environment>::share(environment);
        const HRESULT created = environment->CreateCoreWebView2Controller(alive->window, on_controller.get());
        if (FAILED(created)) fail(*alive, webview2_failed_text("create its view", created, alive->user_data_folder));
        return S_OK;
      });

  return start_webview2_environment(core->user_data_folder, on_environment.get());
}

// The runtime's browser process ended: the view is gone for good. Drop it and create it anew.
void recreate_view(const std::shared_ptr<WebViewCore>& core) {
  end_unresponsive_wait(*core);
  core->unresponsive = Unresponsive::no;
  core->events.clear();
  if (core->controller) core->controller->Close();
  core->view = {};
  core->controller = {};
  core->environment = {};
  core->ready = false;
  core->failure.reset();
  core->recovering = true;
  if (auto started = begin_creation(core); !started) fail(*core, started.error());
}

}  // namespace

std::expected<WebViewPtr, std::string> create_web_view(HWND window, const ShellConfig& config, WindowLoop loop,
                                                       COLORREF background) {
  WebViewPtr web_view(new WebView);
  auto user = find_desktop_user(system_desktop_user_lookups());
  if (!user) return std::unexpected("cannot prepare the web view's data folder: " + user.error());
  auto root = protected_app_root(config.identifier);
  if (!root) return std::unexpected("cannot prepare the web view's data folder: " + root.error());
  auto folder = prepare_web_view_data_folder(*root, *user);
  if (!folder) return std::unexpected("cannot prepare the web view's data folder: " + folder.error());

  auto core = std::make_shared<WebViewCore>();
  core->window = window;
  core->loop = std::move(loop);
  core->background = background;
  core->config = &config;
  core->start_uri = widen(page_uri(config.window.start_page));
  core->user_data_folder = folder->wstring();
  web_view->core = core;

  if (auto started = begin_creation(core); !started) return std::unexpected(started.error());
  wait_for_creation(*core);
  if (core->failure) return std::unexpected(*core->failure);
  return web_view;
}

void resize_web_view(WebView& web_view, const RECT& client) {
  if (web_view.core && web_view.core->controller) web_view.core->controller->put_Bounds(client);
}

void focus_web_view(WebView& web_view) {
  if (web_view.core && web_view.core->controller)
    web_view.core->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

bool paint_web_view(WebView&, HDC, const RECT&) { return false; }  // the runtime draws its own child window

void web_view_parent_moved(WebView& web_view) {
  // The runtime places its pop-ups (a drop-down's list) from the window's last known position.
  if (web_view.core && web_view.core->controller) web_view.core->controller->NotifyParentWindowPositionChanged();
}

void show_web_view(WebView& web_view, bool visible) {
  if (!web_view.core || web_view.core->visible == visible) return;
  web_view.core->visible = visible;
  // A hidden view lets the runtime stop rendering while the window is minimised.
  if (web_view.core->controller) web_view.core->controller->put_IsVisible(visible ? TRUE : FALSE);
}  // the runtime draws its own child window

}  // namespace nimbra::platform
