#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/child_environment.h"
#include "platform/posix/program_guard.h"
#include "platform/process.h"
#include <utility>

namespace nimbra::platform {
namespace {

std::string spawn_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::uint32_t decode_wait_status(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255u;
}

struct PipeEnd {
  int fd = -1;
  ~PipeEnd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// Both ends close-on-exec: another thread's child never inherits them; the spawn's dup2 gives
// the child its own inheritable copy.
std::expected<void, std::string> make_pipe(PipeEnd& read_end, PipeEnd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(spawn_error_text(errno));
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return {};
}

// The exit status of a child that has ended, read without reaping it: the zombie keeps its
// process ID, and with it its group's number, out of anyone else's hands. None while it runs.
std::expected<std::optional<std::uint32_t>, std::string> peek_exit(pid_t pid, bool block) {
  for (;;) {
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) {
      if (info.si_pid == 0) return std::optional<std::uint32_t>{};
      if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
      return 128u + static_cast<std::uint32_t>(info.si_status);
    }
    if (errno != EINTR) return std::unexpected(spawn_error_text(errno));
  }
}

// Reaps the ended child and lets the guard forget its group: from here on the number may be
// handed to a stranger.
void reap_and_release(std::intptr_t& tree, std::uint32_t pid) {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
  if (tree == 1) posix::release_group(static_cast<pid_t>(pid));
  tree = -1;
}

// The child's environment as NAME=VALUE lines.
std::expected<std::vector<std::string>, std::string> environment_lines() {
  auto environment = child_environment();
  if (!environment) return std::unexpected(environment.error());
  std::vector<std::string> lines;
  for (const auto& [name, value] : *environment) lines.push_back(name + "=" + value);
  return lines;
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
bool PipeReader::is_open() const noexcept { return native_ >= 0; }
void PipeReader::close() noexcept {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}
std::expected<std::size_t, std::string> PipeReader::read(std::span<char> buffer) {
  if (native_ < 0) return 0;
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(native_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EPIPE) return 0;
    return std::unexpected(spawn_error_text(errno));
  }
}

// --- Process ---
// POSIX keeps only the pid. A child without a group of its own is reaped by the exit query, and
// from then on nothing is sent to it (its pid is free for reuse). A child leading a guarded group
// is reaped only when the Process is closed, so its tree can be ended until then.

Process::~Process() { close(); }
Process::Process(Process&& other) noexcept
    : process_(std::exchange(other.process_, -1)), thread_(other.thread_), pid_(std::exchange(other.pid_, 0)),
      tree_(std::exchange(other.tree_, -1)), exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    close();
    process_ = std::exchange(other.process_, -1);
    pid_ = std::exchange(other.pid_, 0);
    tree_ = std::exchange(other.tree_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

void Process::close() noexcept {
  if (pid_ != 0 && exit_code_ && tree_ == 1) {
    // An ended leader kept as a zombie: reaping it now does not wait.
    reap_and_release(tree_, pid_);
  } else if (pid_ != 0 && !exit_code_) {
    // A child dropped while it may still run is reaped by a detached waiter when it ends, so it
    // never lingers as a zombie; the process itself is left alone.
    const pid_t pid = static_cast<pid_t>(pid_);
    const bool guarded = tree_ == 1;
    try {
      std::thread([pid, guarded] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (guarded) posix::release_group(pid);
      }).detach();
    } catch (...) {
      // No thread: the zombie stays until the program ends; nothing else is affected.
    }
  }
  process_ = -1;
  tree_ = -1;
  pid_ = 0;
  exit_code_.reset();
}

std::expected<std::optional<std::uint32_t>, std::string> Process::try_exit_code() {
  if (exit_code_) return exit_code_;
  if (pid_ == 0) return std::unexpected(std::string("no process"));
  if (tree_ == 1) {
    auto ended = peek_exit(static_cast<pid_t>(pid_), /*block=*/false);
    if (ended && *ended) exit_code_ = **ended;
    return ended;
  }
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == 0) return std::optional<std::uint32_t>{};
    if (r > 0) {
      exit_code_ = decode_wait_status(status);
      return exit_code_;
    }
    if (errno != EINTR) return std::unexpected(spawn_error_text(errno));
  }
}

std::expected<std::uint32_t, std::string> Process::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ == 0) return std::unexpected(std::string("no process"));
  if (tree_ == 1) {
    auto ended = peek_exit(static_cast<pid_t>(pid_), /*block=*/true);
    if (!ended) return std::unexpected(ended.error());
    exit_code_ = ended->value_or(255u);
    return *exit_code_;
  }
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    if (r > 0) {
      exit_code_ = decode_wait_status(status);
      return *exit_code_;
    }
    if (errno != EINTR) return std::unexpected(spawn_error_text(errno));
  }
}

std::expected<void, std::string> Process::terminate() {
  if (exit_code_) return {};
  if (pid_ == 0) return std::unexpected(std::string("no process"));
  if (::kill(static_cast<pid_t>(pid_), SIGTERM) != 0) return std::unexpected(spawn_error_text(errno));
  return {};
}

std::expected<void, std::string> Process::end_tree() {
  if (pid_ == 0) return std::unexpected(std::string("no process"));
  if (tree_ != 1) return std::unexpected(std::string("the process has no group of its own"));
  // The leader is not reaped yet (running, or a zombie), so the group is still the one it leads.
  if (::kill(-static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) return std::unexpected(spawn_error_text(errno));
  return {};
}

// --- spawn ---

std::expected<SpawnedProcess, std::string> spawn_process(const LaunchRequest& launch) {
  // The child's environment and folder are chosen here, never inherited (platform/child_environment.h).
  auto env_lines = environment_lines();
  if (!env_lines) return std::unexpected(env_lines.error());
  std::vector<char*> envp;
  for (auto& line : *env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  auto folder = launch.working_dir ? std::expected<std::filesystem::path, std::string>(*launch.working_dir)
                                   : default_child_folder();
  if (!folder) return std::unexpected(folder.error());

  if (launch.end_with_program)
    if (auto guard = posix::ensure_program_guard(); !guard) return std::unexpected(guard.error());
  PipeEnd out_read, out_write, err_read, err_write;
  if (auto ok = make_pipe(out_read, out_write); !ok) return std::unexpected(ok.error());
  if (auto ok = make_pipe(err_read, err_write); !ok) return std::unexpected(ok.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
  if (launch.stdin_mode == ChildStdin::empty)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
  // Nothing but the three standard streams reaches the child: libraries (asio among them) open
  // sockets without close-on-exec, and a child that inherited this program's listener would be
  // taken for its holder.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The child starts with default signal handling and no blocked signals, whatever this
  // process has set up for itself (an ignored SIGPIPE, say).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (launch.end_with_program) {
    // A group of its own, which the guard can end as a whole.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  const std::string program = launch.program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child changes folder before the exec, so a relative program is resolved from ours first.
  std::error_code ec;
  const std::string image = std::filesystem::absolute(launch.program, ec).string();

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, ec ? program.c_str() : image.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(spawn_error_text(rc));

  out_write.reset();
  err_write.reset();
  SpawnedProcess spawned;
  if (launch.end_with_program) posix::guard_group(pid);
  spawned.process = Process(-1, -1, static_cast<std::uint32_t>(pid), launch.end_with_program ? 1 : -1);
  spawned.stdout_pipe = PipeReader(out_read.release());
  spawned.stderr_pipe = PipeReader(err_read.release());
  return spawned;
}

}  // namespace nimbra::platform
