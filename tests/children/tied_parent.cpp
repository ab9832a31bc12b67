// Usage: tied-parent TEST_CHILD_PATH. Starts "TEST_CHILD_PATH grandchild 60000" tied to this
// program's life, relays the child's first output line (its own child's pid), prints
// "child {pid}" and then waits to be killed.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tied-parent TEST_CHILD_PATH\n");
    return 2;
  }
  nimbra::platform::LaunchRequest request{argv[1], {"grandchild", "60000"}, std::nullopt,
                                        nimbra::platform::ChildStdin::empty, /*end_with_program=*/true};
  auto child = nimbra::platform::spawn_process(request);
  if (!child) {
    std::fprintf(stderr, "cannot start the child: %s\n", child.error().c_str());
    return 1;
  }
  // The child prints "grandchild {pid}"; pass it on. Its own child shares the pipe and may say
  // "ready" first, so other lines are skipped.
  std::string line;
  for (int lines = 0; lines < 10 && !line.starts_with("grandchild "); ++lines) {
    line.clear();
    char c = 0;
    while (line.size() < 200) {
      auto n = child->stdout_pipe.read({&c, 1});
      if (!n || *n == 0 || c == '\n') break;
      if (c != '\r') line += c;
    }
  }
  std::printf("%s\nchild %u\n", line.c_str(), static_cast<unsigned>(child->process.pid()));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
