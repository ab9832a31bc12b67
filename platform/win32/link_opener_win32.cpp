/*
 * Hands web and mail links to the running desktop's Explorer, so that whatever opens them is not
 * started from this process. A link first passes a scheme check. Then a chain of COM calls leads
 * from the shell's window list to Explorer's application object, which is asked to execute the
 * link. A failure at any step ends the chain and leads to a message box carrying the link. COM
 * must already be initialized on the calling thread, since nothing here does it.
 */
#include "platform/win32/link_opener_win32.h"

#include <windows.h>
#include <exdisp.h>
#include <oleauto.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/win32/com_ref_win32.h"
#include "platform/win32/os_error.h"

namespace nimbra::platform {
namespace {

// HRESULT is signed, so the cast keeps the bit pattern of failure codes: E_POINTER prints as
// 0x80004003. That text needs 11 bytes with its terminator, within the 16.
std::string hresult_text(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// The bare unexpected converts to an expected of any value type, so functions with different
// results can return it directly.
std::unexpected<std::string> step_failed(const char* step, HRESULT result) {
  return std::unexpected(std::string(step) + " (HRESULT " + hresult_text(result) + ")");
}

// A VARIANT cleared when dropped.
struct Variant {
  VARIANT value;
  Variant() { VariantInit(&value); }
  // A copy would share the same contents, and both destructors would clear them.
  Variant(const Variant&) = delete;
  ~Variant() { VariantClear(&value); }
};

// A BSTR freed when dropped.
struct Bstr {
  BSTR text;
  // Automation calls read a BSTR's length from its prefix, so a plain wide string pointer cannot
  // stand in for one.
  explicit Bstr(const std::wstring& from) : text(SysAllocStringLen(from.data(), static_cast<UINT>(from.size()))) {}
  Bstr(const Bstr&) = delete;
  ~Bstr() { SysFreeString(text); }
};

// The caller must pass the IID that belongs to T: the cast to void** hides a mismatch from the
// compiler.
template <typename T>
HRESULT query(IUnknown* from, REFIID iid, ComRef<T>& to) {
  return from->QueryInterface(iid, reinterpret_cast<void**>(to.put()));
}

// The desktop's shell as a scripting object, reached from its desktop window: Explorer's own
// process runs what it is asked to, as the desktop's user and unelevated.
std::expected<ComRef<IShellDispatch2>, std::string> desktop_shell() {
  ComRef<IShellWindows> windows;
  HRESULT result = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                    reinterpret_cast<void**>(windows.put()));
  if (FAILED(result) || !windows) return step_failed("the desktop's shell windows cannot be reached", result);

  Variant location, root;
  location.value.vt = VT_I4;
  location.value.lVal = CSIDL_DESKTOP;
  long desktop_window = 0;
  ComRef<IDispatch> desktop;
  // FAILED() would let S_FALSE through, hence the comparison with S_OK. S_OK with a null object is
  // reported as E_POINTER, so the message never shows a success code.
  result = windows->FindWindowSW(&location.value, &root.value, SWC_DESKTOP, &desktop_window, SWFO_NEEDDISPATCH,
                                 desktop.put());
  // S_FALSE: no such window.
  if (result != S_OK || !desktop) return step_failed("the shell shows no desktop", result == S_OK ? E_POINTER : result);

  ComRef<IServiceProvider> services;
  if (result = query(desktop.get(), IID_IServiceProvider, services); FAILED(result))
    return step_failed("the desktop offers no services", result);
  ComRef<IShellBrowser> browser;
  result = services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, reinterpret_cast<void**>(browser.put()));
  if (FAILED(result) || !browser) return step_failed("the desktop has no shell browser", result);
  ComRef<IShellView> view;
  if (result = browser->QueryActiveShellView(view.put()); FAILED(result) || !view)
    return step_failed("the desktop has no active view", result);
  ComRef<IDispatch> background;
  // SVGIO_BACKGROUND asks for the object of the view itself, not of the items in it.
  result = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, reinterpret_cast<void**>(background.put()));
  if (FAILED(result) || !background) return step_failed("the desktop's view has no scripting object", result);
  ComRef<IShellFolderViewDual> folder_view;
  if (result = query(background.get(), IID_IShellFolderViewDual, folder_view); FAILED(result))
    return step_failed("the desktop's view is not a folder view", result);
  ComRef<IDispatch> application;
  if (result = folder_view->get_Application(application.put()); FAILED(result) || !application)
    return step_failed("the desktop's view names no shell application", result);
  ComRef<IShellDispatch2> shell;
  if (result = query(application.get(), IID_IShellDispatch2, shell); FAILED(result))
    return step_failed("the shell application cannot start programs", result);
  return shell;
}

std::expected<void, std::string> open_through_desktop_shell(ComRef<IShellDispatch2>& shell, const std::wstring& uri) {
  Bstr file(uri);
  // The first three stay VT_EMPTY, which counts as omitted: no arguments, no folder and the
  // default verb.
  Variant arguments, folder, operation, show;
  show.value.vt = VT_I4;
  show.value.lVal = SW_SHOWNORMAL;
  const HRESULT result = shell->ShellExecute(file.text, arguments.value, folder.value, operation.value, show.value);
  if (FAILED(result)) return step_failed("the desktop's shell did not open the link", result);
  return {};
}

std::string copyable_message(std::string_view uri) {
  return "Nimbra VPN could not ask Windows to open this link. Press Ctrl+C to copy this "
         "message, the link included, and open the link yourself:\n\n" +
         std::string(uri);
}

// The schemes that classify_navigation calls outside links.
bool is_outside_address(std::string_view uri) {
  const auto scheme_is = [&](std::string_view scheme) {
    if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return false;
    return true;
  };
  return scheme_is("http") || scheme_is("https") || scheme_is("mailto");
}

#if NIMBRA_TEST_HOOKS
// Tests record which way a link went instead of starting a browser on the test machine: the
// shell path is walked up to the call that would open the link.
bool recorded_for_test(std::string_view uri) {
  const wchar_t* record = _wgetenv(L"NIMBRA_TEST_LINK_OPENER_LOG");
  if (!record || !*record) return false;
  nlohmann::json entry = {{"uri", uri}};
  if (auto shell = desktop_shell()) {
    entry["route"] = "shell";
  } else {
    entry["route"] = "message";
    entry["failed_step"] = shell.error();
    entry["message"] = copyable_message(uri);
  }
  if (FILE* file = _wfopen(record, L"ab")) {
    // Without the replace handler, dump would throw on a link that is not valid UTF-8. Indent -1
    // keeps each entry on one line.
    const std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
  // True even if the log could not be opened, so a test run never goes on to open the link.
  return true;
}
#endif

}  // namespace

// Links with other schemes are dropped silently, before the test log or the user sees them.
void open_outside_link(HWND owner, std::string_view uri) {
  if (!is_outside_address(uri)) return;
#if NIMBRA_TEST_HOOKS
  if (recorded_for_test(uri)) return;
#endif
  auto shell = desktop_shell();
  if (shell && open_through_desktop_shell(*shell, widen(uri))) return;
  // Never a launch from this elevated process: the user gets the link to open by hand. A message
  // box's text, the link included, is copied with Ctrl+C.
  MessageBoxW(owner, widen(copyable_message(uri)).c_str(), L"Nimbra VPN", MB_OK | MB_ICONINFORMATION);
}

}  // namespace nimbra::platform
