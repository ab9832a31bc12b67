// The Linux window shell on GTK 3 and WebKitGTK 4.1. The page is served from the executable
// through the "nimbra" URI scheme; calls arrive through a script message handler with replies.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "nimbra/page_policy.h"
#include "platform/page_origin.h"
#include "platform/gtk/test_hook_gtk.h"
#include "platform/window_shell.h"

namespace nimbra::platform {

// The GTK and WebKit callbacks below hold this struct's raw address, so it must stay in place and
// outlive the window. Window and view belong to GTK and are null once the window is destroyed.
struct WindowShell {
  ShellConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;  // owned
  bool loop_ran = false;
};

void WindowShellDeleter::operator()(WindowShell* shell) const {
  if (!shell) return;
  // Destroying the window runs on_window_destroyed, which still writes to the shell; the delete
  // therefore comes last.
  if (shell->window) gtk_widget_destroy(shell->window);
  if (shell->context) g_object_unref(shell->context);
  delete shell;
}

void show_fatal_error(std::string_view text) {
  // The text need not end in a null character, so its length goes along as the precision.
  std::fprintf(stderr, "Nimbra VPN: %.*s\n", static_cast<int>(text.size()), text.data());
}

namespace {

constexpr const char* MESSAGE_HANDLER = "nimbra";

// --- the page's files ----------------------------------------------------------------------

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<WindowShell*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // page_path_of drops the query and fragment. An address outside the page's origin or with a
  // malformed path gives no path and ends as "not found", like an unknown name.
  const auto path = page_path_of(uri);
  const PageFile* file = path ? find_page_file(shell->config.page, *path) : nullptr;
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file for %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live in the executable for the whole run; the stream only borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(),
                                                             static_cast<gssize>(file->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  // WebKitGTK takes a bare MIME type here; the page's files declare their own charset.
  const std::string mime(file->mime_type.substr(0, file->mime_type.find(';')));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // The page runs only the scripts and styles it was built with; the response owns the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string policy(build::kPageContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// --- navigation and the link opener --------------------------------------------------------

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // TRUE tells WebKit that the decision has been made here; FALSE leaves it to the default
  // handling.
  auto* shell = static_cast<WindowShell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: WebKit's default
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A missing address becomes empty text, which has no colon and is therefore refused.
  const std::string uri = raw ? raw : "";
  switch (classify_navigation(uri)) {
    case Navigation::page:
      // The page may move within its own origin but gets no second window: a request for one is
      // dropped.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) webkit_policy_decision_ignore(decision);
      else webkit_policy_decision_use(decision);
      return TRUE;
    case Navigation::outside_link: {
      // Outside addresses never load in the window (nothing from outside may reach the
      // bridge); they open in the system's browser.
      webkit_policy_decision_ignore(decision);
      GError* error = nullptr;
      // A failure to open the browser is only logged; the page stays where it is.
      if (!gtk_show_uri_on_window(GTK_WINDOW(shell->window), uri.c_str(), GDK_CURRENT_TIME, &error)) {
        std::fprintf(stderr, "Nimbra VPN: cannot open %s: %s\n", uri.c_str(), error->message);
        g_error_free(error);
      }
      return TRUE;
    }
    case Navigation::refused:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

// --- the command bridge --------------------------------------------------------------------

// One answer on its way back to the loop's thread. Owns a reference to the reply and to the
// script context; both are released on the loop's thread.
struct PostedAnswer {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string envelope;  // {"ok":...} or {"error":"..."}; bridge.js turns the latter into a rejection
};

// Runs either as an idle callback or by direct call. It takes over the PostedAnswer and gives up
// one reference to the reply and one to the context; the return value matters only to the idle
// source, which it ends after one run.
gboolean deliver_answer(gpointer data) {
  std::unique_ptr<PostedAnswer> posted(static_cast<PostedAnswer*>(data));
  JSCValue* value = jsc_value_new_string(posted->context, posted->envelope.c_str());
  webkit_script_message_reply_return_value(posted->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(posted->reply);
  g_object_unref(posted->context);
  return G_SOURCE_REMOVE;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative values below 0x20; they
  // pass through unchanged.
  for (const unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// For answers known while the message handler runs on the loop's thread. It takes references of
// its own because deliver_answer releases one of each.
void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, std::string envelope) {
  auto* posted = new PostedAnswer{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)),
                                  std::move(envelope)};
  deliver_answer(posted);
}

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  // A missing property or one of another type gives empty text and is not converted: a "kind" of 5
  // ends as an unknown kind.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  g_object_unref(value);
  return out;
}

// Checks the sender first, then the kind, and only then calls the core. Each path returns TRUE,
// because the reply has been answered or is kept for later.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<WindowShell*>(data);
  JSCContext* context = jsc_value_get_context(message);

  // Only the page served from our own scheme may call the core.
  const char* current = webkit_web_view_get_uri(shell->view);
  if (!current || classify_navigation(current) != Navigation::page || !jsc_value_is_object(message)) {
    answer_now(reply, context, "{\"error\":" + json_string("command call refused: not from the application's page") + "}");
    return TRUE;
  }

  const std::string kind = string_property(message, "kind");
  if (kind == "version") {
    answer_now(reply, context, "{\"ok\":" + json_string(shell->config.version) + "}");
    return TRUE;
  }
  if (kind != "invoke") {
    answer_now(reply, context, "{\"error\":" + json_string("unknown kind of bridge message") + "}");
    return TRUE;
  }
  const std::string name = string_property(message, "name");
  std::string args = string_property(message, "args");
  // The arguments travel as JSON text, so a command sent without them gets an empty object instead
  // of text that does not parse.
  if (args.empty()) args = "{}";

  // The answer may come after this handler has returned, so both objects are kept alive until
  // deliver_answer releases them.
  auto* reply_ref = webkit_script_message_reply_ref(reply);
  auto* context_ref = JSC_CONTEXT(g_object_ref(context));
  // Shared by all copies of the callback, and atomic because answers can come from different
  // threads.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  shell->config.on_call(name, args, [reply_ref, context_ref, answered](CallAnswer answer) {
    // exchange gives the old value, so only the first answer goes on; a second would release the
    // same references again.
    if (answered->exchange(true)) return;
    // A good answer must already be JSON and is pasted in as it is, while an error is plain text
    // and gets quoted: [1] becomes {"ok":[1]}, and busy becomes {"error":"busy"}.
    std::string envelope = answer ? "{\"ok\":" + *answer + "}" : "{\"error\":" + json_string(answer.error()) + "}";
    auto* posted = new PostedAnswer{reply_ref, context_ref, std::move(envelope)};
    // Worker commands answer from a pool thread: WebKit is only touched on the loop's thread.
    if (g_main_context_is_owner(g_main_context_default())) deliver_answer(posted);
    else g_idle_add(deliver_answer, posted);
  });
  return TRUE;
}

// --- the window ----------------------------------------------------------------------------

void set_window_icon(GtkWindow* window, std::string_view ico) {
  // The icon is optional: with no data, no loader for the format or bytes that do not decode, the
  // window simply goes without one.
  if (ico.empty()) return;
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", &error);
  if (!loader) {
    g_error_free(error);
    return;
  }
  // The image is complete only after the close, which also reports truncated data. The pixbuf
  // belongs to the loader and the window takes its own reference, so only the loader is released
  // here.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(ico.data()), ico.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
  }
  g_object_unref(loader);
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* shell = static_cast<WindowShell*>(data);
  shell->window = nullptr;
  shell->view = nullptr;
  // gtk_main_quit is valid only inside a running loop; a window destroyed before run_window_shell
  // has none to end.
  if (shell->loop_ran) gtk_main_quit();
}

}  // namespace

std::expected<WindowShellPtr, std::string> build_window_shell(ShellConfig config) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open a display for the window");
  // Checked before anything is built, so a missing start page is an error for the caller and not
  // an empty window.
  if (!find_page_file(config.page, config.window.start_page))
    return std::unexpected("the page file " + config.window.start_page + " is not built into the program");

  // On the heap before the first callback is connected: the address handed out below stays the
  // same when the pointer is returned to the caller.
  WindowShellPtr shell(new WindowShell{std::move(config)});
  // Taken from the shell, since the parameter has been moved from.
  const WindowSettings& window_settings = shell->config.window;

  shell->context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(shell->context, PAGE_SCHEME, serve_page_file, shell.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_HANDLER, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::nimbra", G_CALLBACK(on_page_message), shell.get());

  // Context and content manager can be set only while the view is constructed, hence g_object_new
  // with properties.
  shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->context,
                                             "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(decide_policy), shell.get());
  install_test_hook(shell->view);

  shell->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell->window);
  gtk_widget_set_name(shell->window, window_settings.label.c_str());
  gtk_window_set_title(window, window_settings.title.c_str());
  set_window_icon(window, shell->config.icon_ico);
  // GTK sizes are logical units: the display's scale factor applies on its own.
  gtk_widget_set_size_request(GTK_WIDGET(shell->view), window_settings.inner_width, window_settings.inner_height);
  gtk_window_set_default_size(window, window_settings.inner_width, window_settings.inner_height);
  if (!window_settings.resizable) {
    GdkGeometry hints{};
    // Equal minimum and maximum pin the size to the configured one.
    hints.min_width = hints.max_width = window_settings.inner_width;
    hints.min_height = hints.max_height = window_settings.inner_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_resizable(window, FALSE);
  }
  if (window_settings.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // The window now holds the view, and destroying the window takes the view with it.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell->view));
  g_signal_connect(shell->window, "destroy", G_CALLBACK(on_window_destroyed), shell.get());

  // Comes last, so that the scheme, the message handler and the navigation check are in place
  // before the first request.
  webkit_web_view_load_uri(shell->view, page_uri(window_settings.start_page).c_str());
  return shell;
}

void run_window_shell(WindowShell& shell) {
  // With the window already gone the loop is skipped, since nothing would end it; the exit request
  // below still runs.
  if (shell.window) {
    gtk_widget_show_all(shell.window);
    gtk_window_present(GTK_WINDOW(shell.window));
    // Set before the loop starts, because on_window_destroyed reads it to decide whether to quit.
    shell.loop_ran = true;
    gtk_main();
  }
  // The window is gone: the exit request runs on this thread before the program ends.
  if (shell.config.on_exit_request) shell.config.on_exit_request();
}

}  // namespace nimbra::platform
