#include <windows.h>

#include <memory>

#include "platform/files.h"
#include "platform/win32/os_error.h"

namespace nimbra::platform {
namespace {

struct FileHandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using OwnedFileHandle = std::unique_ptr<void, FileHandleCloser>;

}  // namespace

std::expected<FileAttributes, std::string> file_attributes(const std::filesystem::path& path) {
  // Opening the path (rather than GetFileAttributesW) follows links to what they name;
  // FILE_FLAG_BACKUP_SEMANTICS lets folders be opened too. No access right is asked for.
  HANDLE raw = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return std::unexpected(os_error_text(GetLastError()));
  OwnedFileHandle handle(raw);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(raw, &info)) return std::unexpected(os_error_text(GetLastError()));
  const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool device = (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0;
  return FileAttributes{.directory = directory, .regular_file = !directory && !device};
}

std::expected<void, std::string> copy_file_replacing(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  // CopyFileW refuses to overwrite a read-only or hidden target; such a target is usually the
  // copy of a payload file that carried those attributes, so lift them and replace it.
  const DWORD target_attrs = GetFileAttributesW(to.c_str());
  constexpr DWORD kBlocking = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  if (target_attrs != INVALID_FILE_ATTRIBUTES && !(target_attrs & FILE_ATTRIBUTE_DIRECTORY) &&
      (target_attrs & kBlocking))
    SetFileAttributesW(to.c_str(), (target_attrs & ~kBlocking) ? (target_attrs & ~kBlocking) : FILE_ATTRIBUTE_NORMAL);
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return std::unexpected(os_error_text(GetLastError()));
  // CopyFileW gives a new target the source's attributes; an existing target that was replaced
  // can keep its own, so set them once more.
  const DWORD source_attrs = GetFileAttributesW(from.c_str());
  if (source_attrs != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(to.c_str(), source_attrs);
  return {};
}

HeldFile::~HeldFile() {
  if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

std::expected<std::string, std::string> HeldFile::read_all() {
  const HANDLE h = reinterpret_cast<HANDLE>(native_);
  if (native_ == -1) return std::unexpected(os_error_text(ERROR_INVALID_HANDLE));
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return std::unexpected(os_error_text(GetLastError()));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) return std::unexpected(os_error_text(GetLastError()));
    if (n == 0) return bytes;
    bytes.append(buffer, n);
  }
}

std::expected<HeldFile, std::string> hold_file(const std::filesystem::path& path) {
  // Reading is all that is shared: writes, renames, replacements and deletes are refused to
  // everyone, this process included, until the hold is closed.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(os_error_text(GetLastError()));
  return HeldFile(reinterpret_cast<std::intptr_t>(h));
}

}  // namespace nimbra::platform
