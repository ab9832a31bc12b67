#include "platform/win32/link_opener_win32.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32/os_error.h"

namespace nimbra::platform {

void open_outside_link(std::string_view uri) {
#if NIMBRA_TEST_HOOKS
  // Tests record the link instead of starting a browser on the test machine.
  if (const wchar_t* record = _wgetenv(L"NIMBRA_TEST_LINK_OPENER_LOG"); record && *record) {
    if (FILE* file = _wfopen(record, L"ab")) {
      std::fprintf(file, "%.*s\n", static_cast<int>(uri.size()), uri.data());
      std::fclose(file);
    }
    return;
  }
#endif
  ShellExecuteW(nullptr, L"open", widen(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace nimbra::platform
