/*
 * Returns the WebView2 constant as the page origin on Windows.
 */
#include "platform/page_origin.h"

namespace nimbra::platform {

std::string_view page_origin() { return WEBVIEW2_PAGE_ORIGIN; }

}  // namespace nimbra::platform
