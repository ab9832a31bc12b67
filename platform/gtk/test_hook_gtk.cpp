/*
 * Runs a script in the web view and prints what comes of it. install_test_hook reads the script at
 * once and ties a TestHook to the view's load signal; the first finished load starts the script,
 * and its completion callback prints the value or the error. Reports sent meanwhile arrive through
 * a handler of their own and share no state with the hook.
 */
#include "platform/gtk/test_hook_gtk.h"

#include <cstdio>
#include <cstdlib>

namespace nimbra::platform {

#if NIMBRA_TEST_HOOKS
namespace {

struct TestHook {
  gchar* script = nullptr;
  gsize length = 0;
  // Set at the first finished load, so a reload does not run the script again.
  bool ran = false;
};

void print_line(const char* tag, const char* text) {
  std::printf("%s %s\n", tag, text);
  // Stdout to a pipe is buffered in blocks; without the flush a waiting reader would see the line
  // late.
  std::fflush(stdout);
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    print_line("NIMBRA-TEST-ERROR", error->message);
    g_error_free(error);
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  print_line("NIMBRA-TEST-RESULT", json ? json : "undefined");
  g_free(json);
  g_object_unref(value);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* hook = static_cast<TestHook*>(data);
  if (event != WEBKIT_LOAD_FINISHED || hook->ran) return;
  hook->ran = true;
  const char* uri = webkit_web_view_get_uri(view);
  print_line("NIMBRA-TEST-LOADED", uri ? uri : "");
  webkit_web_view_call_async_javascript_function(view, hook->script, static_cast<gssize>(hook->length), nullptr,
                                                 nullptr, nullptr, nullptr, on_script_done, nullptr);
}

gboolean on_report(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(message);
  print_line("NIMBRA-TEST-REPORT", text ? text : "");
  g_free(text);
  // The page's postMessage returns a promise, which stays pending until some reply is given; null
  // is enough.
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  return TRUE;
}

// Called when the signal connection goes, at the latest with the view, so the hook outlives its
// handler. GLib allocated the script, new the struct.
void free_hook(gpointer data, GClosure*) {
  auto* hook = static_cast<TestHook*>(data);
  g_free(hook->script);
  delete hook;
}

}  // namespace

void install_test_hook(WebKitWebView* view) {
  const char* path = std::getenv("NIMBRA_TEST_EVAL");
  if (!path || !*path) return;
  auto* hook = new TestHook;
  GError* error = nullptr;
  if (!g_file_get_contents(path, &hook->script, &hook->length, &error)) {
    print_line("NIMBRA-TEST-ERROR", error->message);
    g_error_free(error);
    delete hook;
    return;
  }
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), hook, free_hook, GConnectFlags(0));
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "nimbraTestReport", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::nimbraTestReport", G_CALLBACK(on_report), nullptr);
}
#else
// A build without the test hooks runs no script from the environment.
void install_test_hook(WebKitWebView*) {}
#endif

}  // namespace nimbra::platform
