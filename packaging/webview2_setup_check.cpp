// The installer's WebView2 check, a custom action of the MSI. The program cannot show its page
// without the WebView2 runtime, but it explains that itself at start, so a missing runtime must
// not stop the installation: the check only tells the user (a message box with the normal
// installer UI, a line in the log with /qn) and always lets the installation go on.
//
// The runtime is looked up as the program finds it: the value EBWebView under the runtime's
// client-state key, machine-wide in the 32-bit registry view only (the program runs elevated and
// ignores a per-user runtime, whose folder its user can write); the last component of its folder
// is the version, and a build number below 622 is too old.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <cwchar>
#include <string>

namespace {

constexpr const wchar_t* kClientStateKey =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t* kFolderValue = L"EBWebView";
constexpr unsigned long kFirstUsableBuild = 622;

constexpr const wchar_t* kMissingMessage =
    L"Nimbra VPN needs the Microsoft Edge WebView2 Runtime, which was not found on this computer. "
    L"The installation continues, but the program cannot show its window until the runtime is installed. "
    L"Get it from https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// The runtime folder named by the value, or empty when the key or value is absent.
std::wstring runtime_folder(HKEY root, DWORD view) {
  DWORD bytes = 0;
  const DWORD flags = RRF_RT_REG_SZ | view;
  if (RegGetValueW(root, kClientStateKey, kFolderValue, flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
      bytes < sizeof(wchar_t))
    return {};
  std::wstring folder(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, kClientStateKey, kFolderValue, flags, nullptr, folder.data(), &bytes) != ERROR_SUCCESS)
    return {};
  folder.resize(wcsnlen(folder.c_str(), folder.size()));
  return folder;
}

// True when the folder's last component is a version a.b.c.d whose build c is at least 622.
bool usable_version(const std::wstring& folder) {
  std::wstring version = folder;
  while (!version.empty() && (version.back() == L'\\' || version.back() == L'/')) version.pop_back();
  if (const auto slash = version.find_last_of(L"\\/"); slash != std::wstring::npos) version.erase(0, slash + 1);
  unsigned long fields[4] = {};
  int count = 0;
  const wchar_t* p = version.c_str();
  while (count < 4) {
    if (*p < L'0' || *p > L'9') return false;
    wchar_t* end = nullptr;
    fields[count++] = std::wcstoul(p, &end, 10);
    p = end;
    if (*p == L'\0') break;
    if (*p != L'.') return false;
    ++p;
  }
  return count == 4 && *p == L'\0' && fields[2] >= kFirstUsableBuild;
}

bool runtime_present() {
  return usable_version(runtime_folder(HKEY_LOCAL_MACHINE, RRF_SUBKEY_WOW6432KEY));
}

// MSI records are handles: closed however the check leaves.
struct RecordHandle {
  MSIHANDLE handle;
  ~RecordHandle() {
    if (handle) MsiCloseHandle(handle);
  }
};

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall WarnIfWebView2Missing(MSIHANDLE install) {
  if (runtime_present()) return ERROR_SUCCESS;
  RecordHandle record{MsiCreateRecord(0)};
  if (record.handle) {
    MsiRecordSetStringW(record.handle, 0, kMissingMessage);
    MsiProcessMessage(install, INSTALLMESSAGE(INSTALLMESSAGE_WARNING | MB_OK | MB_ICONWARNING), record.handle);
  }
  return ERROR_SUCCESS;
}
