// The message that tells the user the program cannot start.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32/os_error.h"
#include "platform/window_shell.h"

namespace nimbra::platform {

void show_fatal_error(std::string_view text) {
#if NIMBRA_TEST_HOOKS
  // Tests read the message from a file: a message box would wait for a click forever.
  if (const wchar_t* record = _wgetenv(L"NIMBRA_TEST_FATAL_MESSAGE_FILE"); record && *record) {
    if (FILE* file = _wfopen(record, L"wb")) {
      std::fwrite(text.data(), 1, text.size(), file);
      std::fclose(file);
    }
    return;
  }
#endif
  MessageBoxW(nullptr, widen(text).c_str(), L"Nimbra VPN", MB_OK | MB_ICONERROR);
}

}  // namespace nimbra::platform
