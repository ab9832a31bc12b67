/*
 * Keeps one job object for the whole program, which ties children placed in it to the program's
 * life, and looks up or ends processes by ID. Both process_image_path and end_process_if_image
 * read the path through image_of; the second terminates the process only when that path matches.
 */
#include <windows.h>

#include <string>

#include "platform/process_lifetime.h"
#include "platform/win32/os_error.h"
#include "platform/win32/program_job.h"

namespace nimbra::platform {
namespace {

struct ProgramJob {
  HANDLE job = nullptr;
  std::string error;
};

ProgramJob make_program_job() {
  // No security attributes: the handle is not inheritable, so no child can keep the job open.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return {nullptr, os_error_text(GetLastError())};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // The system kills every process in the job when its last handle closes, which also happens when
  // this program crashes or is killed.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    // Read before CloseHandle, which may overwrite the thread's last error.
    const DWORD code = GetLastError();
    CloseHandle(job);
    return {nullptr, os_error_text(code)};
  }
  return {job, {}};
}

struct ProcessHandle {
  HANDLE h = nullptr;
  ~ProcessHandle() {
    if (h) CloseHandle(h);
  }
};

std::expected<std::wstring, std::string> image_of(HANDLE process) {
  std::wstring buffer(32768, L'\0');
  // Goes in as the buffer's capacity and comes back as the path's length without the null, hence
  // the resize below.
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return std::unexpected(os_error_text(GetLastError()));
  buffer.resize(size);
  return buffer;
}

}  // namespace

namespace win32 {

// Made once, on the first call, even if threads race; a failure is kept too, so later calls report
// the same error. Callers borrow the handle: closing it would kill the children in the job.
std::expected<HANDLE, std::string> program_job() {
  static const ProgramJob job = make_program_job();
  if (!job.job) return std::unexpected("cannot create the job object for the children: " + job.error);
  return job.job;
}

}  // namespace win32

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

std::expected<std::filesystem::path, std::string> process_image_path(std::uint32_t pid) {
  ProcessHandle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  if (!process.h) return std::unexpected(os_error_text(GetLastError()));
  auto image = image_of(process.h);
  if (!image) return std::unexpected(image.error());
  return std::filesystem::path(*image);
}

std::expected<bool, std::string> end_process_if_image(std::uint32_t pid, const std::filesystem::path& image) {
  if (pid == 0) return false;
  // One handle for the check and the kill: it names this process even if the ID is reused.
  ProcessHandle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)};
  if (!process.h) {
    const DWORD code = GetLastError();
    if (code == ERROR_INVALID_PARAMETER) return false;  // no process with that ID
    return std::unexpected(os_error_text(code));
  }
  if (WaitForSingleObject(process.h, 0) == WAIT_OBJECT_0) return false;  // already ended
  auto now = image_of(process.h);
  if (!now) return false;
  const std::wstring expected = image.wstring();
  // Whole paths are compared, ignoring case, so another spelling of the same file, such as a short
  // name, does not match and the process is left running.
  if (CompareStringOrdinal(now->c_str(), static_cast<int>(now->size()), expected.c_str(),
                           static_cast<int>(expected.size()), TRUE) != CSTR_EQUAL)
    return false;
  // Termination is only started here: true means the system accepted it, and the process may still
  // be ending.
  if (!TerminateProcess(process.h, 1)) return std::unexpected(os_error_text(GetLastError()));
  return true;
}

}  // namespace nimbra::platform
