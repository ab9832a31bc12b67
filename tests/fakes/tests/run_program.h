// Runs a stand-in as a real child process for the tests: standard input empty, both output
// streams captured in files, and the environment changed only for the child's start.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace nimbra::test {

// Sets environment variables for the lifetime of the object (children started meanwhile inherit them).
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class Program {
 public:
  Program(const std::filesystem::path& exe, const std::vector<std::string>& args);
  ~Program();  // kills the child if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ != 0; }
  std::uint32_t pid() const { return pid_; }
  // The exit code once the child has ended, waiting at most `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill();           // immediate, like TerminateProcess
  void request_stop();   // SIGTERM on Linux; the same as kill() on Windows
  std::string out() const;
  std::string err() const;

 private:
  TempDir dir_;
  std::uint32_t pid_ = 0;
  std::optional<int> exit_code_;
#ifdef _WIN32
  void* process_ = nullptr;
#endif
};

struct Finished {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs to the end (a generous safety time-out ends a hung child and fails the answer with -1).
Finished run_program(const std::filesystem::path& exe, const std::vector<std::string>& args);

// bin/fakes/<name>, with ".exe" on Windows for the system tools.
std::filesystem::path fake_program(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

}  // namespace nimbra::test
