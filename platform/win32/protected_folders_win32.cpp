#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/common/protected_folder_walk.h"
#include "platform/protected_folders.h"
#include "platform/win32/known_folder_win32.h"
#include "platform/win32/protected_folders_win32.h"
#include "platform/win32/os_error.h"

namespace nimbra::platform {
namespace {

// SYSTEM and Administrators full control, Users read and execute, inherited by everything below;
// protected, so nothing above (ProgramData lets users create and write their own folders) flows in.
constexpr wchar_t kProtectedFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// The same without the owner, for a token that may not name Administrators as owner.
constexpr wchar_t kProtectedFolderSddlNoOwner[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Any of these lets the holder change what the folder holds or who may.
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                        FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                        GENERIC_ALL | MAXIMUM_ALLOWED;

struct LocalMemory {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalBlock = std::unique_ptr<void, LocalMemory>;

struct FolderHandleCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using FileHandle = std::unique_ptr<void, FolderHandleCloser>;

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  LocalBlock owned(text);
  return narrow(text);
}

bool is_one_of(PSID sid, std::initializer_list<WELL_KNOWN_SID_TYPE> kinds) {
  for (auto kind : kinds)
    if (IsWellKnownSid(sid, kind)) return true;
  return false;
}

// Wine keeps no access lists of its own: it shows a file's Unix owner as the owner (this account
// for every folder the program makes, never Administrators) and its Unix mode as the access list,
// and what it enforces is the Unix mode. There the check is the Unix one: the folder is this
// account's, and no one else may change it. Real Windows has no such export in ntdll.
bool running_on_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// This process's account, for the Wine rule above.
std::string own_account_sid() {
  auto sid = account_folder_name();
  return sid ? *sid : std::string();
}

bool is_trusted_installer(PSID sid) { return sid_text(sid) == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"; }

// The token access checks use: the thread's while it impersonates, else the process's.
std::expected<FileHandle, std::string> effective_token() {
  HANDLE raw = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) return FileHandle(raw);
  if (GetLastError() != ERROR_NO_TOKEN) return std::unexpected(os_error_text(GetLastError()));
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(os_error_text(GetLastError()));
  return FileHandle(raw);
}

std::expected<void, std::string> make_protected_folder(const std::filesystem::path& folder) {
  // An existing one is judged by the check, never changed; a missing one only an elevated token makes.
  if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) return {};
  if (auto rights = protected_folder_rights(); !rights) return std::unexpected(rights.error());
  // Wine alone may refuse Administrators as owner: there the owner it shows is the Unix one anyway.
  const bool wine = running_on_wine();
  for (const wchar_t* sddl : {kProtectedFolderSddl, kProtectedFolderSddlNoOwner}) {
    if (sddl == kProtectedFolderSddlNoOwner && !wine) break;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
      return std::unexpected(os_error_text(GetLastError()));
    LocalBlock owned(sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    if (CreateDirectoryW(folder.c_str(), &sa)) return {};
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return {};  // judged by the check, never changed
    if (error != ERROR_INVALID_OWNER) return std::unexpected(os_error_text(error));
  }
  return std::unexpected(os_error_text(ERROR_INVALID_OWNER));
}

// Opens the folder itself, never what a reparse point leads to.
std::expected<FileHandle, std::string> open_folder_itself(const std::filesystem::path& folder) {
  HANDLE h = CreateFileW(folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(os_error_text(GetLastError()));
  return FileHandle(h);
}

bool is_administrative(PSID sid, bool wine) {
  return is_one_of(sid, {WinBuiltinAdministratorsSid, WinLocalSystemSid}) || (wine && sid_text(sid) == own_account_sid());
}

}  // namespace

std::expected<void, std::string> check_folder_access_list(const ACL* dacl,
                                                          const std::function<bool(PSID)>& may_change) {
  if (!dacl) return std::unexpected(std::string("it has no access list, so everyone may change it"));
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, reinterpret_cast<void**>(&header)))
      return std::unexpected(os_error_text(GetLastError()));
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // applies only to what is created below
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        continue;  // a denial only takes rights away
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // Both keep the mask and the SID at the same place; a callback's condition only narrows it.
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        if ((ace->Mask & kChangingRights) == 0) continue;
        PSID who = &ace->SidStart;
        if (may_change(who)) continue;
        return std::unexpected("it lets " + sid_text(who) + " change it");
      }
      default:
        // An object or compound grant, or a kind newer than this program: what it allows cannot be told.
        return std::unexpected("it holds an access entry of a kind this program does not judge (type " +
                               std::to_string(header->AceType) + ")");
    }
  }
  return {};
}

namespace {

enum class OwnerRule { administrators_or_system, installer_too };

std::expected<void, std::string> check_folder(const std::filesystem::path& folder, OwnerRule owner_rule) {
  auto handle = open_folder_itself(folder);
  if (!handle) return std::unexpected(handle.error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle->get(), &info)) return std::unexpected(os_error_text(GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return std::unexpected(std::string("it is a junction, link or other reparse point"));
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::unexpected(std::string("it is not a folder"));

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD got = GetSecurityInfo(handle->get(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                    nullptr, &sd);
  if (got != ERROR_SUCCESS) return std::unexpected("its access list cannot be read: " + os_error_text(got));
  LocalBlock owned(sd);
  const bool wine = running_on_wine();
  const bool installer_too = owner_rule == OwnerRule::installer_too;
  // Whoever owns the folder may always change its access list, so the owner is judged like a grant.
  auto trusted = [&](PSID who) { return is_administrative(who, wine) || (installer_too && is_trusted_installer(who)); };
  if (!owner || !trusted(owner))
    return std::unexpected("its owner is " + (owner ? sid_text(owner) : std::string("nobody")) +
                           (installer_too ? ", not TrustedInstaller, Administrators or SYSTEM"
                                          : ", not Administrators or SYSTEM"));
  return check_folder_access_list(dacl, trusted);
}

}  // namespace

std::expected<std::filesystem::path, std::string> protected_app_root(std::string_view identifier) {
  auto data = known_folder(FOLDERID_ProgramData);
  if (!data) return std::unexpected(data.error());
  return *data / widen(identifier);
}

std::expected<std::string, std::string> account_folder_name() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(os_error_text(GetLastError()));
  FileHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !GetTokenInformation(raw, TokenUser, buffer.data(), size, &size))
    return std::unexpected(os_error_text(GetLastError()));
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) return std::unexpected(os_error_text(GetLastError()));
  LocalBlock owned(text);
  return narrow(text);
}

std::expected<void, std::string> protected_folder_rights() {
  auto token = effective_token();
  if (!token) return std::unexpected("administrator rights are needed, and this process's cannot be told: " + token.error());
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token->get(), TokenElevation, &elevation, sizeof elevation, &size))
    return std::unexpected("administrator rights are needed, and this process's cannot be told: " +
                           os_error_text(GetLastError()));
  if (!elevation.TokenIsElevated) return std::unexpected(std::string("administrator rights are needed"));
  return {};
}

std::expected<void, std::string> rename_folder_aside(const std::filesystem::path& from, const std::filesystem::path& to) {
  // No MOVEFILE_REPLACE_EXISTING: nothing already at `to` is ever replaced. A rename moves a
  // junction or link itself, not what it leads to.
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return std::unexpected(os_error_text(GetLastError()));
  return {};
}

std::expected<void, std::string> check_protected_folder(const std::filesystem::path& folder) {
  return check_folder(folder, OwnerRule::administrators_or_system);
}

std::expected<void, std::string> ensure_protected_folder(const std::filesystem::path& root,
                                                         const std::filesystem::path& folder) {
  return walk_protected_folders(root, folder, {.create = make_protected_folder, .check = check_protected_folder});
}

std::expected<void, std::string> check_install_folder(const std::filesystem::path& folder) {
  return check_folder(folder, OwnerRule::installer_too);
}

}  // namespace nimbra::platform
