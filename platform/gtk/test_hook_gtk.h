// A hook for the window tests of the Linux build only: with NIMBRA_TEST_EVAL naming a file of
// script, the body of an async function is run in the page once it has loaded, and the outcome
// is printed on stdout ("NIMBRA-TEST-LOADED uri", then "NIMBRA-TEST-RESULT json" or
// "NIMBRA-TEST-ERROR text"). While it runs, the script can send progress reports through
// window.webkit.messageHandlers.nimbraTestReport.postMessage(text), each printed at once as
// "NIMBRA-TEST-REPORT text" (a channel outside the page's policy, which refuses every fetch).
// Without the variable, or in a build without the test hooks, nothing is installed.
#pragma once
#include <webkit2/webkit2.h>

namespace nimbra::platform {

void install_test_hook(WebKitWebView* view);

}  // namespace nimbra::platform
