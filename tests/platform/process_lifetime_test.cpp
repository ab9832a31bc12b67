#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#endif

#include "platform/process.h"
#include "platform/process_lifetime.h"
#include "tests/support/children.h"

namespace nimbra::platform {
namespace {

namespace fs = std::filesystem;

fs::path tied_parent_path() {
#ifdef _WIN32
  return test::bin_dir() / "test-children" / "tied-parent.exe";
#else
  return test::bin_dir() / "test-children" / "tied-parent";
#endif
}

std::string read_line(PipeReader& pipe) {
  std::string line;
  char c = 0;
  while (line.size() < 200) {
    auto n = pipe.read({&c, 1});
    if (!n || *n == 0 || c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

std::uint32_t number_after(const std::string& line, const std::string& word) {
  std::istringstream in(line);
  std::string w;
  std::uint32_t n = 0;
  in >> w >> n;
  return w == word ? n : 0;
}

bool gone_within(std::uint32_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_image_path(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The program is killed outright (Windows: TerminateProcess, as from Task Manager; POSIX:
// SIGKILL), so none of its own code runs: its tied child and the child's own child end anyway.
TEST(ProcessLifetime, TiedChildrenEndWhenTheProgramIsKilled) {
  auto parent = spawn_process(LaunchRequest{tied_parent_path(), {test::test_child_path().string()}, std::nullopt,
                                          ChildStdin::empty});
  ASSERT_TRUE(parent) << parent.error();
  const std::uint32_t grandchild = number_after(read_line(parent->stdout_pipe), "grandchild");
  const std::uint32_t child = number_after(read_line(parent->stdout_pipe), "child");
  ASSERT_NE(child, 0u);
  ASSERT_NE(grandchild, 0u);
  ASSERT_TRUE(process_image_path(child)) << "the child should run while its program does";
  ASSERT_TRUE(process_image_path(grandchild));

#ifdef _WIN32
  ASSERT_TRUE(parent->process.terminate());
#else
  ASSERT_EQ(::kill(static_cast<pid_t>(parent->process.pid()), SIGKILL), 0);
#endif
  ASSERT_TRUE(parent->process.wait());
  EXPECT_TRUE(gone_within(child, std::chrono::seconds(5))) << "child " << child << " outlived its program";
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(5))) << "grandchild " << grandchild << " outlived the program";
}

// Only a process that still runs the named program is ended; the ID alone is never enough.
TEST(ProcessLifetime, EndsAProcessOnlyWhileItRunsTheNamedProgram) {
  auto spawned = spawn_process(LaunchRequest{test::test_child_path(), {"sleep", "60000"}, std::nullopt, ChildStdin::empty});
  ASSERT_TRUE(spawned) << spawned.error();
  const std::uint32_t pid = spawned->process.pid();
  auto image = process_image_path(pid);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->filename().stem(), test::test_child_path().stem());

  // Another program's path: untouched.
  auto other = end_process_if_image(pid, tied_parent_path());
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(*other);
  auto still = spawned->process.try_exit_code();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "a process running another program was ended";

  auto ended = end_process_if_image(pid, *image);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(spawned->process.wait());

  // Once it is gone there is nothing to end.
  auto again = end_process_if_image(pid, *image);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  EXPECT_TRUE(process_image_path(current_process_id()));
}

}  // namespace
}  // namespace nimbra::platform
