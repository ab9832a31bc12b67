/*
 * Reads, replaces, renames and deletes files through Win32 and creates chains of folders, handing
 * failures back as error text. A replacement is written in full to a temporary file beside the
 * target and then renamed over it, so a write that fails leaves the old contents in place. A small
 * owner closes the file handles on every return path.
 */
#include <windows.h>
#include <sddl.h>

#include <memory>
#include <random>

#include "platform/file_io.h"
#include "platform/win32/os_error.h"

namespace nimbra::platform {
namespace {

// INVALID_HANDLE_VALUE marks the empty state. close() goes back to it, so the destructor does
// nothing after an explicit close.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() { close(); }
  bool close() {
    if (h == INVALID_HANDLE_VALUE) return true;
    const BOOL ok = CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    return ok != 0;
  }
};

}  // namespace

bool file_attributes_readable(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
  const auto absolute = folder.is_absolute() ? folder : std::filesystem::absolute(folder);
  // Parents first; a folder that is there already is fine.
  std::filesystem::path current;
  for (const auto& part : absolute) {
    current /= part;
    // C:\a\b is walked as C:, \, a, b: the drive and its root are skipped, then C:\a and C:\a\b
    // are created.
    if (current == current.root_path() || current == current.root_name()) continue;
    if (CreateDirectoryW(current.c_str(), nullptr)) continue;
    const DWORD code = GetLastError();
    // A file of that name gives the same code, so only a real folder passes. On an error, parents
    // already made stay.
    if (code == ERROR_ALREADY_EXISTS) {
      const DWORD attributes = GetFileAttributesW(current.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    }
    return std::unexpected(os_error_text(code));
  }
  return {};
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return std::unexpected(os_error_text(GetLastError()));
  std::string out;
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.h, buffer, sizeof buffer, &n, nullptr)) return std::unexpected(os_error_text(GetLastError()));
    if (n == 0) return out;
    // The text never outgrows max_bytes, so the subtraction cannot wrap. With a limit of 20000, a
    // first read of 16384 leaves 3616: another 3616 bytes pass, 3617 fail.
    if (n > max_bytes - out.size()) return std::unexpected(file_too_large_text(max_bytes));
    out.append(buffer, n);
  }
}

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                                                       FileReaders readers) {
  // Protected, so the folder's grants (Users may read the runtime folders) do not flow in; the
  // rename keeps the file's own access list.
  PSECURITY_DESCRIPTOR private_sd = nullptr;
  if (readers == FileReaders::administrators_only &&
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                            &private_sd, nullptr))
    return std::unexpected(os_error_text(GetLastError()));
  std::unique_ptr<void, decltype(&LocalFree)> owned_sd(private_sd, &LocalFree);
  SECURITY_ATTRIBUTES private_sa{sizeof private_sa, private_sd, FALSE};
  std::random_device random;
  std::filesystem::path temp;
  Handle file;
  // CREATE_NEW refuses a taken name, and only that clash earns another random name; other errors
  // end the call at once.
  for (int attempt = 0; attempt < 16 && file.h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = path;
    temp += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(random());
    file.h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, private_sd ? &private_sa : nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
      return std::unexpected(os_error_text(GetLastError()));
  }
  if (file.h == INVALID_HANDLE_VALUE) return std::unexpected(os_error_text(ERROR_FILE_EXISTS));

  // The code is read before the close and the delete, which could overwrite the thread's last
  // error.
  auto fail = [&](DWORD code) -> std::expected<void, std::string> {
    file.close();
    DeleteFileW(temp.c_str());
    return std::unexpected(os_error_text(code));
  };
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile counts in a DWORD, so long input goes in pieces: 2.5 MiB as 1, 1 and 0.5 MiB.
    // Empty input leaves an empty file.
    const DWORD chunk = bytes.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(bytes.size());
    if (!WriteFile(file.h, bytes.data(), chunk, &written, nullptr)) return fail(GetLastError());
    bytes.remove_prefix(written);
  }
  // Flushed first, so the rename does not expose data still in the cache. The handle shares
  // nothing, so it must be closed before the rename.
  if (!FlushFileBuffers(file.h)) return fail(GetLastError());
  if (!file.close()) return fail(GetLastError());
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(temp.c_str());
    return std::unexpected(os_error_text(code));
  }
  return {};
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) {
    const DWORD code = GetLastError();
    // A file that is already gone counts as removed.
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return std::unexpected(os_error_text(code));
  }
  return {};
}

std::expected<void, std::string> rename_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(os_error_text(GetLastError()));
  return {};
}

std::string path_text(const std::filesystem::path& path) { return narrow(path.native()); }

}  // namespace nimbra::platform
