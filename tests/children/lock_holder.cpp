// Usage: lock-holder PATH. Takes the lock file (platform/lock_file.h) and prints one line: "held"
// (then waits to be killed), "refused" (exit 3) or "error: {reason}" (exit 1).
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/lock_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lock-holder PATH\n");
    return 2;
  }
  auto lock = nimbra::platform::try_lock_file(argv[1]);
  if (!lock) {
    std::printf("error: %s\n", lock.error().c_str());
    return 1;
  }
  std::printf("%s\n", *lock ? "held" : "refused");
  std::fflush(stdout);
  if (!*lock) return 3;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
