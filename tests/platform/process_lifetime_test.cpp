#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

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

// The program tied-parent runs with the given arguments after the test child's path.
std::expected<SpawnedProcess, std::string> start_tied_parent(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{test::test_child_path().string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return spawn_process(LaunchRequest{tied_parent_path(), std::move(args), std::nullopt, ChildStdin::empty});
}

// Killed outright, so none of its own code runs.
void kill_outright(Process& program) {
#ifdef _WIN32
  ASSERT_TRUE(program.terminate());
#else
  ASSERT_EQ(::kill(static_cast<pid_t>(program.pid()), SIGKILL), 0);
#endif
  ASSERT_TRUE(program.wait());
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
  auto parent = start_tied_parent();
  ASSERT_TRUE(parent) << parent.error();
  const std::uint32_t grandchild = number_after(read_line(parent->stdout_pipe), "grandchild");
  const std::uint32_t child = number_after(read_line(parent->stdout_pipe), "child");
  ASSERT_NE(child, 0u);
  ASSERT_NE(grandchild, 0u);
  ASSERT_TRUE(process_image_path(child)) << "the child should run while its program does";
  ASSERT_TRUE(process_image_path(grandchild));

  ASSERT_NO_FATAL_FAILURE(kill_outright(parent->process));
  EXPECT_TRUE(gone_within(child, std::chrono::seconds(5))) << "child " << child << " outlived its program";
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(5))) << "grandchild " << grandchild << " outlived the program";
}

// A tied child that has ended and been dropped: what it left behind is no longer tied to its
// group on POSIX. Once the leader is reaped the group's number may be handed to a stranger, so the
// guard forgets it and sends it nothing when the program dies (a later tied child, started after
// the release, is still ended). On Windows the leftover stays in the program's job, which no
// stranger can join, and ends with the program.
TEST(ProcessLifetime, AFinishedChildsGroupIsLetGoOnPosixWhileTheJobKeepsItsLeftoversOnWindows) {
  auto parent = start_tied_parent({"released"});
  ASSERT_TRUE(parent) << parent.error();
  const std::uint32_t left = number_after(read_line(parent->stdout_pipe), "released-grandchild");
  const std::uint32_t grandchild = number_after(read_line(parent->stdout_pipe), "grandchild");
  const std::uint32_t child = number_after(read_line(parent->stdout_pipe), "child");
  ASSERT_NE(left, 0u);
  ASSERT_NE(child, 0u);
  ASSERT_TRUE(process_image_path(left)) << "the finished child's own child should run on";

  ASSERT_NO_FATAL_FAILURE(kill_outright(parent->process));
  // The guard ends the groups it still holds in one pass: once the later child and its child are
  // gone, it has acted on every group it had.
  ASSERT_TRUE(gone_within(child, std::chrono::seconds(5))) << "child " << child << " outlived its program";
  ASSERT_TRUE(gone_within(grandchild, std::chrono::seconds(5)));
#ifdef _WIN32
  EXPECT_TRUE(gone_within(left, std::chrono::seconds(5))) << "the program's job let " << left << " outlive it";
#else
  EXPECT_TRUE(process_image_path(left)) << "the guard still ended the released group of " << left;
  ::kill(static_cast<pid_t>(left), SIGKILL);
#endif
}

#ifndef _WIN32
// The guard holds every group it is given: more tied children than it once had room for (256)
// all end with the program. (A Windows job has no such count.)
TEST(ProcessLifetime, EveryTiedGroupEndsWithTheProgramPastTheGuardsFirstRoom) {
  constexpr int kCount = 260;
  auto parent = start_tied_parent({std::to_string(kCount)});
  ASSERT_TRUE(parent) << parent.error();
  std::vector<std::uint32_t> children;
  for (int i = 0; i < kCount; ++i) children.push_back(number_after(read_line(parent->stdout_pipe), "also"));
  children.push_back(number_after(read_line(parent->stdout_pipe), "grandchild"));
  children.push_back(number_after(read_line(parent->stdout_pipe), "child"));
  for (std::uint32_t pid : children) ASSERT_NE(pid, 0u);

  ASSERT_NO_FATAL_FAILURE(kill_outright(parent->process));
  std::vector<std::uint32_t> survivors;
  for (std::uint32_t pid : children)
    if (!gone_within(pid, std::chrono::seconds(10))) survivors.push_back(pid);
  for (std::uint32_t pid : survivors) ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(survivors.empty()) << survivors.size() << " of " << children.size() << " tied children outlived the program";
}
#endif

// A tied child's tree can be ended after the child itself has ended: what it started goes too. A
// child started without that tie has no tree of its own to end.
TEST(ProcessLifetime, EndTreeEndsWhatAnEndedChildLeftBehind) {
  auto tied = spawn_process(LaunchRequest{test::test_child_path(), {"parent", "60000"}, std::nullopt, ChildStdin::empty,
                                          /*end_with_program=*/true});
  ASSERT_TRUE(tied) << tied.error();
  const std::uint32_t grandchild = number_after(read_line(tied->stdout_pipe), "grandchild");
  ASSERT_NE(grandchild, 0u);
  ASSERT_TRUE(tied->process.terminate());
  auto code = tied->process.wait();
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(process_image_path(grandchild)) << "the child's own child should outlive the child";

  auto ended = tied->process.end_tree();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(5))) << "grandchild " << grandchild << " outlived end_tree";
  auto still = tied->process.try_exit_code();
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(*still, code.value()) << "ending the tree changed the child's own exit code";

  auto plain = spawn_process(LaunchRequest{test::test_child_path(), {"sleep", "60000"}, std::nullopt, ChildStdin::empty});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->process.end_tree());
  EXPECT_TRUE(plain->process.try_exit_code().value() == std::nullopt) << "a refused end_tree ended the process";
  ASSERT_TRUE(plain->process.terminate());
  EXPECT_TRUE(plain->process.wait());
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
