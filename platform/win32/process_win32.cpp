#include <windows.h>

#include <memory>

#include "platform/child_environment.h"
#include "platform/process.h"
#include <utility>
#include "platform/win32/os_error.h"
#include "platform/win32/program_job.h"
#include "platform/win32/restricted_token_win32.h"

namespace nimbra::platform {
namespace {

HANDLE as_handle(std::intptr_t v) { return reinterpret_cast<HANDLE>(v); }
std::intptr_t as_native(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }
bool usable(std::intptr_t v) { return v != 0 && v != -1; }

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

// A pipe whose writing end the child inherits; the reading end stays with the core only.
std::expected<void, std::string> make_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  if (!CreatePipe(&read_end.h, &write_end.h, &sa, 0)) return std::unexpected(os_error_text(GetLastError()));
  if (!SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0)) return std::unexpected(os_error_text(GetLastError()));
  return {};
}

// The child's environment as CreateProcessW takes it: NAME=VALUE strings, each ended by a null,
// and one more null after the last.
std::expected<std::wstring, std::string> environment_block() {
  auto environment = child_environment();
  if (!environment) return std::unexpected(environment.error());
  std::wstring block;
  for (const auto& [name, value] : *environment) {
    block += widen(name + "=" + value);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

// --- PipeReader ---

PipeReader::~PipeReader() { close(); }
PipeReader::PipeReader(PipeReader&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}
bool PipeReader::is_open() const noexcept { return usable(native_); }
void PipeReader::close() noexcept {
  if (usable(native_)) CloseHandle(as_handle(native_));
  native_ = -1;
}
std::expected<std::size_t, std::string> PipeReader::read(std::span<char> buffer) {
  if (!usable(native_)) return 0;
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (ReadFile(as_handle(native_), buffer.data(), want, &n, nullptr)) return n;
  const DWORD code = GetLastError();
  if (code == ERROR_BROKEN_PIPE) return 0;  // every writing end is closed: end of stream
  return std::unexpected(os_error_text(code));
}

// --- Process ---

Process::~Process() { close(); }
Process::Process(Process&& other) noexcept
    : process_(std::exchange(other.process_, -1)), thread_(std::exchange(other.thread_, -1)),
      pid_(std::exchange(other.pid_, 0)), tree_(std::exchange(other.tree_, -1)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    close();
    process_ = std::exchange(other.process_, -1);
    thread_ = std::exchange(other.thread_, -1);
    pid_ = std::exchange(other.pid_, 0);
    tree_ = std::exchange(other.tree_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

void Process::close() noexcept {
  if (usable(thread_)) CloseHandle(as_handle(thread_));
  if (usable(process_)) CloseHandle(as_handle(process_));
  // The child's own job has no kill-on-close: closing it leaves its processes to the program's job.
  if (usable(tree_)) CloseHandle(as_handle(tree_));
  thread_ = process_ = tree_ = -1;
  pid_ = 0;
  exit_code_.reset();
}

std::expected<std::optional<std::uint32_t>, std::string> Process::try_exit_code() {
  if (exit_code_) return exit_code_;
  if (!usable(process_)) return std::unexpected(os_error_text(ERROR_INVALID_HANDLE));
  // Waiting zero milliseconds tells an ended process apart even when its exit code happens
  // to equal STILL_ACTIVE.
  const DWORD r = WaitForSingleObject(as_handle(process_), 0);
  if (r == WAIT_TIMEOUT) return std::optional<std::uint32_t>{};
  if (r != WAIT_OBJECT_0) return std::unexpected(os_error_text(GetLastError()));
  DWORD code = 0;
  if (!GetExitCodeProcess(as_handle(process_), &code)) return std::unexpected(os_error_text(GetLastError()));
  exit_code_ = code;
  return exit_code_;
}

std::expected<std::uint32_t, std::string> Process::wait() {
  if (exit_code_) return *exit_code_;
  if (!usable(process_)) return std::unexpected(os_error_text(ERROR_INVALID_HANDLE));
  if (WaitForSingleObject(as_handle(process_), INFINITE) != WAIT_OBJECT_0)
    return std::unexpected(os_error_text(GetLastError()));
  DWORD code = 0;
  if (!GetExitCodeProcess(as_handle(process_), &code)) return std::unexpected(os_error_text(GetLastError()));
  exit_code_ = code;
  return code;
}

std::expected<void, std::string> Process::terminate() {
  if (exit_code_) return {};
  if (!usable(process_)) return std::unexpected(os_error_text(ERROR_INVALID_HANDLE));
  if (!TerminateProcess(as_handle(process_), 1)) return std::unexpected(os_error_text(GetLastError()));
  return {};
}

std::expected<void, std::string> Process::end_tree() {
  if (!usable(tree_)) return std::unexpected(std::string("the process has no job of its own"));
  if (!TerminateJobObject(as_handle(tree_), 1)) return std::unexpected(os_error_text(GetLastError()));
  return {};
}

// --- spawn ---

std::expected<SpawnedProcess, std::string> spawn_process(const LaunchRequest& launch) {
  // The child's environment and folder are chosen here, never inherited (platform/child_environment.h).
  auto environment = environment_block();
  if (!environment) return std::unexpected(environment.error());
  auto folder = launch.working_dir ? std::expected<std::filesystem::path, std::string>(*launch.working_dir)
                                   : default_child_folder();
  if (!folder) return std::unexpected(folder.error());

  Handle out_read, out_write, err_read, err_write, in_child;
  if (auto ok = make_pipe(out_read, out_write); !ok) return std::unexpected(ok.error());
  if (auto ok = make_pipe(err_read, err_write); !ok) return std::unexpected(ok.error());

  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  if (launch.stdin_mode == ChildStdin::empty) {
    // The NUL device answers every read with end-of-file.
    in_child.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (in_child.h == INVALID_HANDLE_VALUE) {
      in_child.h = nullptr;
      return std::unexpected(os_error_text(GetLastError()));
    }
  } else {
    // An inheritable copy of our own standard input, when we have one.
    const HANDLE own = GetStdHandle(STD_INPUT_HANDLE);
    if (own && own != INVALID_HANDLE_VALUE)
      if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &in_child.h, 0, TRUE, DUPLICATE_SAME_ACCESS))
        in_child.h = nullptr;
  }

  // Only these handles are inherited, even while another thread starts a child of its own.
  HANDLE inherit[3] = {out_write.h, err_write.h, in_child.h};
  const DWORD inherit_count = in_child.h ? 3 : 2;
  // A child that ends with the program is created inside the program's job, so there is no
  // moment in which it runs outside it, and inside a job of its own nested in that one, which
  // holds its own tree (the jobs are joined in the order listed).
  HANDLE jobs[2] = {nullptr, nullptr};
  Handle own_job;
  if (launch.end_with_program) {
    auto program_job = win32::program_job();
    if (!program_job) return std::unexpected(program_job.error());
    own_job.h = CreateJobObjectW(nullptr, nullptr);
    if (!own_job.h) return std::unexpected("cannot create the job object of the child: " + os_error_text(GetLastError()));
    jobs[0] = *program_job;
    jobs[1] = own_job.h;
  }
  const bool job = launch.end_with_program;
  const DWORD attr_count = job ? 2 : 1;
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, attr_count, 0, &attr_size);
  auto attr_storage = std::make_unique<char[]>(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.get());
  if (!InitializeProcThreadAttributeList(attrs, attr_count, 0, &attr_size)) return std::unexpected(os_error_text(GetLastError()));
  bool listed = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                          inherit_count * sizeof(HANDLE), nullptr, nullptr);
  if (listed && job)
    listed = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs, sizeof jobs, nullptr, nullptr);
  if (!listed) {
    const DWORD code = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    return std::unexpected(os_error_text(code));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_child.h;
  si.StartupInfo.hStdOutput = out_write.h;
  si.StartupInfo.hStdError = err_write.h;
  si.lpAttributeList = attrs;

  std::vector<std::string> argv;
  argv.reserve(launch.args.size() + 1);
  argv.push_back(narrow(launch.program.wstring()));
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::wstring command_line = widen(quote_windows_command_line(argv));
  const std::wstring program = launch.program.wstring();
  const std::wstring dir = folder->wstring();

  // A restricted child runs with a restricted copy of our own token, which CreateProcessAsUserW
  // accepts without the assign-primary-token privilege.
  Handle token;
  if (launch.rights == ChildRights::restricted) {
    auto restricted = win32::restricted_own_token();
    if (!restricted) {
      DeleteProcThreadAttributeList(attrs);
      return std::unexpected(restricted.error());
    }
    token.h = *restricted;
  }

  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  DWORD code = ERROR_SUCCESS;
  // Windows returns from CreateProcessW before the new process initialises; a process that dies in
  // its start-up shows as its exit code, never as a failed call. Wine waits for that start-up and,
  // when the process ends inside it (its console helper racing the start), fails the call with
  // ERROR_INTERNAL_ERROR instead. None of the program's own code ran then, so starting it again
  // repeats nothing; a real failure stays one after the last try.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::wstring line = command_line;  // the call may write into its command line
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    ok = token.h ? CreateProcessAsUserW(token.h, program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                        environment->data(), dir.c_str(), &si.StartupInfo, &pi)
                 : CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment->data(),
                                  dir.c_str(), &si.StartupInfo, &pi);
    code = GetLastError();
    if (ok || code != ERROR_INTERNAL_ERROR) break;
  }
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return std::unexpected(os_error_text(code));

  SpawnedProcess spawned;
  spawned.process = Process(as_native(pi.hProcess), as_native(pi.hThread), pi.dwProcessId,
                            job ? as_native(own_job.release()) : -1);
  spawned.stdout_pipe = PipeReader(as_native(out_read.release()));
  spawned.stderr_pipe = PipeReader(as_native(err_read.release()));
  return spawned;
}

}  // namespace nimbra::platform
