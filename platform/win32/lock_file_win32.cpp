#include <windows.h>
#include <sddl.h>

#include <memory>

#include "platform/lock_file.h"
#include "platform/win32/os_error.h"

namespace nimbra::platform {
namespace {

// SYSTEM and Administrators only: a user who could read the file could open it with a share mode
// of their choosing and so hold the lock against the program.
constexpr wchar_t kLockFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

struct LocalMemory {
  void operator()(void* p) const { LocalFree(p); }
};

}  // namespace

LockFile::~LockFile() {
  if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

std::expected<std::optional<LockFile>, std::string> try_lock_file(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kLockFileSddl, SDDL_REVISION_1, &sd, nullptr))
    return std::unexpected(os_error_text(GetLastError()));
  std::unique_ptr<void, LocalMemory> owned(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};  // not inherited by children
  // No sharing: while this handle is open every other open of the file fails, in any process.
  // FILE_FLAG_OPEN_REPARSE_POINT: a link planted in its place is opened itself, never followed.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) return std::nullopt;
    return std::unexpected(os_error_text(error));
  }
  return LockFile(reinterpret_cast<std::intptr_t>(h));
}

}  // namespace nimbra::platform
