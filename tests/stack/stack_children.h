// Real test children as the stack holds them.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log_journal.h"
#include "stack/child_process.h"
#include "tests/support/children.h"

namespace nimbra::test {

inline ChildProcess start_child(std::vector<std::string> args) {
  auto child = spawn_child(test_child_path(), args, std::nullopt);
  if (!child) throw std::runtime_error("cannot start the test child: " + child.error());
  return std::move(*child);
}

// A child that has already ended with the given code (its end is known, not yet reported).
inline ChildProcess ended_child(int code) {
  ChildProcess child = start_child({"exit", std::to_string(code)});
  if (!child.process.wait()) throw std::runtime_error("cannot wait for the test child");
  return child;
}

// A child whose first kill does not end it, so a stop has to go on to the tree kill. POSIX: the
// test child ignores SIGTERM. Windows, where no process can ignore TerminateProcess: the record the
// stack holds carries a handle without the right to terminate, so the system refuses that kill (as
// it refuses the kill of a process this program may not end). `mode` is the test child's
// "stubborn" or "grandchild". end() ends it for good, for a test that leaves it running.
class StubbornChild {
 public:
  StubbornChild(const std::string& mode, const std::string& ms) : child_(start_child({mode, ms})), pid_(child_pid(child_)) {
#ifdef _WIN32
    HANDLE limited = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid_);
    if (!limited) throw std::runtime_error("cannot open the test child");
    keeper_ = std::move(child_.process);
    child_.process = platform::Process(reinterpret_cast<std::intptr_t>(limited), -1, pid_);
#endif
  }
  ChildProcess& child() { return child_; }
  std::uint32_t pid() const { return pid_; }
  void end() {
#ifdef _WIN32
    (void)keeper_.terminate();
#else
    (void)hard_kill(pid_);
#endif
  }

 private:
  ChildProcess child_;
  std::uint32_t pid_;
#ifdef _WIN32
  platform::Process keeper_;
#endif
};

// The child's first line of standard output (read straight from its pipe), e.g. its "ready".
inline std::string first_line(ChildProcess& child) {
  char buffer[256];
  std::string text;
  while (text.find('\n') == std::string::npos) {
    auto n = child.stdout_pipe.read(buffer);
    if (!n || *n == 0) throw std::runtime_error("the test child ended before its first line");
    text.append(buffer, *n);
  }
  return text.substr(0, text.find('\n'));
}

// The first line of the child's output that starts with `prefix`; lines before it are dropped (a
// grandchild sharing the pipe may speak first).
inline std::string line_starting(ChildProcess& child, const std::string& prefix) {
  char buffer[256];
  std::string text;
  for (;;) {
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      if (text.compare(start, prefix.size(), prefix) == 0) return text.substr(start, end - start);
    auto n = child.stdout_pipe.read(buffer);
    if (!n || *n == 0) throw std::runtime_error("the test child ended before a line starting with " + prefix);
    text.append(buffer, *n);
  }
}

// Lines of the journal that contain the text.
inline std::vector<std::string> lines_with(const AppState& state, const std::string& text) {
  std::vector<std::string> out;
  const auto journal = stack_logs(state).value();
  for (const auto& line : journal)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace nimbra::test
