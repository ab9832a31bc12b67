// Child processes: hidden start with piped standard output and standard error, an exit query
// that never waits, termination and the process ID. Windows: CreateProcessW with
// CREATE_NO_WINDOW. POSIX: posix_spawn; termination sends SIGTERM so a real child can clean up.
//
// A child started with `end_with_program` also has a tree of its own, which end_tree() ends as a
// whole: on Windows a job of its own, nested in the program's job (platform/process_lifetime.h);
// on POSIX the process group it leads. The POSIX exit query leaves such a child unreaped until
// the Process is closed: while its ended leader is still a zombie, the group's number cannot be
// handed to anyone else, so ending the group can never reach a stranger.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nimbra::platform {

// The core's end of a pipe from a child (reading). Closed on destruction.
class PipeReader {
 public:
  PipeReader() noexcept = default;
  explicit PipeReader(std::intptr_t native) noexcept : native_(native) {}
  ~PipeReader();
  PipeReader(PipeReader&& other) noexcept;
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool is_open() const noexcept;
  // Up to buffer.size() bytes: their count, 0 at end of stream (a broken pipe is an end, not a
  // failure), or the system's description of the failure.
  std::expected<std::size_t, std::string> read(std::span<char> buffer);
  void close() noexcept;

 private:
  std::intptr_t native_ = -1;
};

// A started process. Destroying it closes what the core holds; it never ends the process.
class Process {
 public:
  Process() noexcept = default;
  Process(std::intptr_t process, std::intptr_t thread, std::uint32_t pid, std::intptr_t tree = -1) noexcept
      : process_(process), thread_(thread), pid_(pid), tree_(tree) {}
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool valid() const noexcept { return pid_ != 0; }
  std::uint32_t pid() const noexcept { return pid_; }
  // Without waiting: the exit code once the process has ended, none while it runs.
  // POSIX: a signal death is reported as 128 + the signal number.
  std::expected<std::optional<std::uint32_t>, std::string> try_exit_code();
  // Blocks until the process has ended; its exit code.
  std::expected<std::uint32_t, std::string> wait();
  // Ends this one process: TerminateProcess with exit code 1 on Windows, SIGTERM on POSIX.
  // Once the process is known to have ended this does nothing (its ID may belong to a stranger).
  std::expected<void, std::string> terminate();
  // Ends, at once and without appeal, the process if it still runs and every process of its
  // tree: whatever it started and left behind, even after it has ended itself. An error for a
  // process started without `end_with_program`, which has no tree of its own.
  std::expected<void, std::string> end_tree();
  void close() noexcept;

 private:
  std::intptr_t process_ = -1;  // Windows: process handle; POSIX: unused
  std::intptr_t thread_ = -1;   // Windows: main-thread handle; POSIX: unused
  std::uint32_t pid_ = 0;
  std::intptr_t tree_ = -1;     // Windows: the child's own job; POSIX: 1 while the child guard holds its group
  std::optional<std::uint32_t> exit_code_;  // known once ended (POSIX: reaped)
};

// The rights a child runs with. Windows: `restricted` starts it with a restricted copy of this
// program's token (platform/win32/restricted_token_win32.h): no administrator rights, no
// privileges, the same integrity level. POSIX: the same either way.
enum class ChildRights {
  same,        // this program's own
  restricted,  // for a child that only needs sockets
};

enum class ChildStdin {
  inherit,  // the child shares the core's standard input
  empty,    // the child reads end-of-file at once
};

struct LaunchRequest {
  std::filesystem::path program;           // a path; no search is made
  std::vector<std::string> args;           // the arguments after the program, UTF-8
  std::optional<std::filesystem::path> working_dir;  // none: default_child_folder()
  ChildStdin stdin_mode = ChildStdin::inherit;
  // Ends with this program, however it ends (platform/process_lifetime.h): the stack's children.
  bool end_with_program = false;
  ChildRights rights = ChildRights::same;
};

struct SpawnedProcess {
  Process process;
  PipeReader stdout_pipe;
  PipeReader stderr_pipe;
};

// Starts the program hidden, standard output and standard error each into a new pipe whose
// writing end only the child holds, with the environment of child_environment() and never this
// program's own (platform/child_environment.h). The error is the system's description of the
// refusal.
std::expected<SpawnedProcess, std::string> spawn_process(const LaunchRequest& launch);

struct ProcessOutput {
  std::uint32_t exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Starts the program, reads both output streams to their end concurrently (so a child that
// fills one pipe while the core reads the other cannot stall), then waits for it to end.
std::expected<ProcessOutput, std::string> run_to_end(const LaunchRequest& launch);

// The Windows command line for an argument vector (program first): each argument that is empty
// or holds a blank or a tab is wrapped in double quotes; a double quote gets a backslash before
// it; backslashes right before a double quote or the closing quote are doubled. Pure; every
// child on Windows is started with it.
std::string quote_windows_command_line(std::span<const std::string> args);

}  // namespace nimbra::platform
