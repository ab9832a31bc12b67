// The installer makes the program's protected root, %ProgramData%\com.orvane.tavrelclient, with its
// access list (SYSTEM and Administrators full control, Users read and execute, protected, owned by
// Administrators), so that no user can make it first between installation and the first start.
// wixl writes none of the tables that set rights on a folder (LockPermissions, MsiLockPermissionsEx),
// so this is a deferred custom action that runs as LocalSystem (Impersonate="no").
//
// A root that exists already is left as it is: the program checks it at every start and moves a
// foreign one aside (platform/protected_folders.h). The action never fails the installation: the
// program makes the root itself when it is missing.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>
#include <shlobj.h>

#include <string>

namespace {

constexpr const wchar_t* kIdentifier = L"com.orvane.tavrelclient";
// The same as platform/win32/protected_folders_win32.cpp gives every protected folder.
constexpr const wchar_t* kRootSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

void log_line(MSIHANDLE install, const std::wstring& text) {
  PMSIHANDLE record = MsiCreateRecord(0);
  MsiRecordSetStringW(record, 0, text.c_str());
  MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall CreateProtectedRoot(MSIHANDLE install) {
  PWSTR program_data = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &program_data))) {
    log_line(install, L"Nimbra VPN: ProgramData not found; the program makes its folder at its first start");
    return ERROR_SUCCESS;
  }
  const std::wstring root = std::wstring(program_data) + L"\\" + kIdentifier;
  CoTaskMemFree(program_data);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kRootSddl, SDDL_REVISION_1, &sd, nullptr)) {
    log_line(install, L"Nimbra VPN: the folder's access list cannot be built; the program makes it at its first start");
    return ERROR_SUCCESS;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const bool made = CreateDirectoryW(root.c_str(), &sa);
  const DWORD error = made ? ERROR_SUCCESS : GetLastError();
  LocalFree(sd);
  if (made)
    log_line(install, L"Nimbra VPN: made " + root + L" for administrators only");
  else if (error == ERROR_ALREADY_EXISTS)
    log_line(install, L"Nimbra VPN: " + root + L" exists; the program checks it at every start");
  else
    log_line(install, L"Nimbra VPN: " + root + L" could not be made (error " + std::to_wstring(error) +
                          L"); the program makes it at its first start");
  return ERROR_SUCCESS;
}
