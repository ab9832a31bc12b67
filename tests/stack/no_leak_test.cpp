#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "stack/output_reader.h"
#include "stack/stop_stack.h"
#include "tests/stack/stack_children.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace nimbra {
namespace {

#ifndef _WIN32
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Processes whose parent is this test, zombies included.
std::size_t own_children() {
  std::size_t n = 0;
  const long self = static_cast<long>(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    long ppid = 0;
    char state = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      ++n;
  }
  return n;
}
#endif

// Starts and stops the stack's children 200 times as the product does, then counts what is left.
TEST(StartStopCycles, LeaveNoProcessAndNoDescriptorBehind) {
#ifdef _WIN32
  GTEST_SKIP() << "counts descriptors and children through /proc";
#else
  // The first tied child starts the program's child guard, which lives as long as the program
  // (one process, one descriptor): that is no leak, so count from after it.
  {
    ChildProcess first = test::start_child({"exit", "0"});
    ASSERT_TRUE(first.process.wait());
  }
  const std::size_t fds_before = open_descriptors();
  const std::size_t children_before = own_children();
  const StopSettings quick_polls{STOP_WAIT, std::chrono::milliseconds(5), std::nullopt};
  for (int cycle = 0; cycle < 200; ++cycle) {
    AppState state;
    ChildProcess engine = test::start_child({"sleep", "60000"});
    ChildProcess tun2socks = test::start_child({"sleep", "60000"});
    for (ChildProcess* c : {&engine, &tun2socks}) {
      start_output_reader(state, "tavrel", std::move(c->stdout_pipe));
      start_output_reader(state, "tavrel", std::move(c->stderr_pipe));
    }
    {
      auto guard = state.lock();
      (*guard)->engine_child = std::move(engine);
      (*guard)->tun2socks_child = std::move(tun2socks);
      (*guard)->wintun_mode = true;
    }
    auto stopped = stop_stack_now(state, quick_polls);
    ASSERT_TRUE(stopped) << stopped.error();
  }
  // Reader threads end on their own once the pipes close; give them a moment (safety net only).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((open_descriptors() > fds_before || own_children() > children_before) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(open_descriptors(), fds_before);
  EXPECT_EQ(own_children(), children_before);
#endif
}

}  // namespace
}  // namespace nimbra
