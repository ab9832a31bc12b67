// A hook for the window tests of the Linux build only: with NIMBRA_TEST_EVAL naming a file of
// script, the body of an async function is run in the page once it has loaded, and the outcome
// is printed on stdout ("NIMBRA-TEST-LOADED uri", then "NIMBRA-TEST-RESULT json" or
// "NIMBRA-TEST-ERROR text"). Without the variable, or in a build without the test hooks, nothing
// is installed.
#pragma once
#include <webkit2/webkit2.h>

namespace nimbra::platform {

void install_test_hook(WebKitWebView* view);

}  // namespace nimbra::platform
