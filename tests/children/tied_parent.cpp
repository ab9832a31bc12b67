// Usage: tied-parent TEST_CHILD_PATH [released | COUNT]. Starts "TEST_CHILD_PATH grandchild 60000"
// tied to this program's life, relays the child's first output line (its own child's pid), prints
// "child {pid}" and then waits to be killed. Before that:
// - released: starts a tied "TEST_CHILD_PATH parent 60000", ends it politely, waits for it and
//   drops it, leaving its own child behind in the finished child's group; prints
//   "released-grandchild {pid}";
// - COUNT: starts COUNT more tied "TEST_CHILD_PATH sleep 60000" and keeps them running, printing
//   "also {pid}" for each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace {

using nimbra::platform::ChildStdin;
using nimbra::platform::LaunchRequest;
using nimbra::platform::SpawnedProcess;
using nimbra::platform::spawn_process;

SpawnedProcess start_tied(const char* test_child, std::vector<std::string> args) {
  auto child = spawn_process(LaunchRequest{test_child, std::move(args), std::nullopt, ChildStdin::empty,
                                           /*end_with_program=*/true});
  if (!child) {
    std::fprintf(stderr, "cannot start the child: %s\n", child.error().c_str());
    std::exit(1);
  }
  return std::move(*child);
}

// The first line the child prints that starts with "grandchild ". Its own child shares the pipe
// and may say "ready" first, so other lines are skipped.
std::string grandchild_line(SpawnedProcess& child) {
  std::string line;
  for (int lines = 0; lines < 10 && !line.starts_with("grandchild "); ++lines) {
    line.clear();
    char c = 0;
    while (line.size() < 200) {
      auto n = child.stdout_pipe.read({&c, 1});
      if (!n || *n == 0 || c == '\n') break;
      if (c != '\r') line += c;
    }
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: tied-parent TEST_CHILD_PATH [released | COUNT]\n");
    return 2;
  }
  const std::string extra = argc == 3 ? argv[2] : "";
  std::vector<SpawnedProcess> kept;
  if (extra == "released") {
    SpawnedProcess finished = start_tied(argv[1], {"parent", "60000"});
    const std::string line = grandchild_line(finished);
    if (!finished.process.terminate() || !finished.process.wait()) return 1;
    finished.process.close();
    std::printf("released-%s\n", line.c_str());
  } else if (!extra.empty()) {
    for (long i = std::atol(extra.c_str()); i > 0; --i) {
      kept.push_back(start_tied(argv[1], {"sleep", "60000"}));
      std::printf("also %u\n", static_cast<unsigned>(kept.back().process.pid()));
    }
  }

  SpawnedProcess child = start_tied(argv[1], {"grandchild", "60000"});
  const std::string line = grandchild_line(child);
  std::printf("%s\nchild %u\n", line.c_str(), static_cast<unsigned>(child.process.pid()));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
