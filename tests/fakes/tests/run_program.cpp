/*
 * Starts a program as a child process, feeds it no input, captures its two output streams in files
 * and reports how it ended. The Program constructor points the child's streams at files in the
 * object's own temporary directory, wait() collects the exit code and keeps it, and out() and
 * err() read the files afresh at each call, so output can be looked at while the child still runs.
 * run_program() strings these steps together with time limits. ScopedEnv changes the environment
 * of this process, which a child copies at its start, so it has to be in place before the Program
 * is constructed.
 */
#include "tests/fakes/tests/run_program.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace nimbra::test {
namespace {

// Copies the value out, because the pointer from getenv may stop being valid once the variable is
// changed. An unset variable gives nullopt.
std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) setenv(name.c_str(), value->c_str(), 1);
  else unsetenv(name.c_str());
#endif
}

std::string slurp(const std::filesystem::path& file) {
  // Binary mode keeps "\r\n" as the child wrote it, so tests can compare exact bytes. A file that
  // cannot be opened reads as empty text.
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

#ifdef _WIN32
std::wstring widen(const std::string& text) {
  // With a length of -1 the count includes the terminating null: "abc" gives 4, and the string is
  // made 3 long. A failed conversion gives 0 and so an empty string.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
  if (size > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
  return out;
}

// The standard rules that CommandLineToArgvW and the C runtime undo.
std::wstring quote(const std::wstring& arg) {
  // An empty argument still goes through the quoting below; left bare it would vanish from the
  // command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special just before a quote. One backslash followed by a quote becomes 1 * 2
    // + 1 = 3 backslashes and the quote, which the child reads back as the original two
    // characters.
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows, so trailing backslashes are doubled to keep them from escaping it.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}
#endif

}  // namespace

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> values) {
  for (const auto& [k, v] : values) {
    // The old value has to be read before it is overwritten; nullopt here makes the destructor
    // remove the variable again.
    saved_[k] = get_env(k);
    set_env(k, v);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [k, v] : saved_) set_env(k, v);
}

Program::Program(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  const auto out_file = dir_.path() / "out", err_file = dir_.path() / "err";
#ifdef _WIN32
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  auto open = [&](const std::filesystem::path& p, DWORD access, DWORD disposition) {
    return CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE in = open(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = open(out_file, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = open(err_file, GENERIC_WRITE, CREATE_ALWAYS);
  std::wstring line = quote(exe.wstring());
  for (const auto& a : args) line += L" " + quote(widen(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // The line starts with the program itself because the child expects it as argument zero, and it
  // must be a writable buffer for CreateProcessW. On failure pid_ stays 0, which is what started()
  // tests.
  if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
  }
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
#else
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The strings must all be in place before pointers to them are taken, since a growing vector
  // would move them.
  std::vector<std::string> storage = {exe.string()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = static_cast<std::uint32_t>(pid);
  posix_spawn_file_actions_destroy(&actions);
#endif
}

Program::~Program() {
  // The child is ended and waited for in the body because dir_, a member, is destroyed after it:
  // the output files should no longer be in use by then.
  if (started() && !exit_code_) {
    kill();
    wait(std::chrono::seconds(10));
  }
#ifdef _WIN32
  if (process_) CloseHandle(process_);
#endif
}

std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
  // A known exit code is answered from the cache; on POSIX a child can be collected by waitpid
  // just once.
  if (exit_code_ || !started()) return exit_code_;
#ifdef _WIN32
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  exit_code_ = static_cast<int>(code);
#else
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const auto r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid_)) {
      // Death by a signal is reported the way a shell does it: SIGKILL, signal 9, gives 128 + 9 =
      // 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#endif
  return exit_code_;
}

void Program::kill() {
  // Once the exit code has been collected the system may give the pid to another process, so no
  // signal is sent to it.
  if (!started() || exit_code_) return;
#ifdef _WIN32
  TerminateProcess(process_, 1);
#else
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
#endif
}

void Program::request_stop() {
#ifdef _WIN32
  kill();
#else
  if (started() && !exit_code_) ::kill(static_cast<pid_t>(pid_), SIGTERM);
#endif
}

std::string Program::out() const { return slurp(dir_.path() / "out"); }
std::string Program::err() const { return slurp(dir_.path() / "err"); }

Finished run_program(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  Program p(exe, args);
  if (!p.started()) return {-1, "", "cannot start " + exe.string()};
  const auto code = p.wait(std::chrono::seconds(120));
  if (!code) {
    p.kill();
    // Waiting after the kill lets the output files reach their final content. The answer still
    // carries -1, because `code` was taken before.
    p.wait(std::chrono::seconds(10));
  }
  return {code.value_or(-1), p.out(), p.err()};
}

std::filesystem::path fake_program(const std::string& name) {
  auto path = bin_dir() / "fakes" / name;
#ifdef _WIN32
  if (path.extension() != ".exe") path += ".exe";
#endif
  return path;
}

std::uint16_t free_port() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, so another process can take the
  // port before the caller does.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace nimbra::test
