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
