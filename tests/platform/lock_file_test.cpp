// The lock file that keeps a second program of ours from running a stack: one holder at a time,
// whether the other is this process or another one; a holder that is killed lets go; a child
// started while the lock is held does not keep it.
#include <gtest/gtest.h>

#include "platform/lock_file.h"
#include "platform/process.h"
#include "tests/support/children.h"
#include "tests/support/test_support.h"

namespace nimbra::platform {
namespace {

namespace fs = std::filesystem;

fs::path lock_holder_path() {
#ifdef _WIN32
  return test::bin_dir() / "test-children" / "lock-holder.exe";
#else
  return test::bin_dir() / "test-children" / "lock-holder";
#endif
}

std::string read_holder_line(PipeReader& pipe) {
  std::string line;
  char c = 0;
  while (line.size() < 400) {
    auto n = pipe.read({&c, 1});
    if (!n || *n == 0 || c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

// "held", "refused" or "error: ..." as another process finds the lock; a holder keeps running.
struct OtherProcess {
  SpawnedProcess spawned;
  std::string found;
};
OtherProcess try_from_another_process(const fs::path& path) {
  auto spawned = spawn_process(LaunchRequest{lock_holder_path(), {path.string()}, std::nullopt, ChildStdin::empty});
  if (!spawned) {
    ADD_FAILURE() << spawned.error();
    return {};
  }
  std::string found = read_holder_line(spawned->stdout_pipe);
  return {std::move(*spawned), std::move(found)};
}

bool free_here(const fs::path& path) {
  auto lock = try_lock_file(path);
  if (!lock) ADD_FAILURE() << lock.error();
  return lock && lock->has_value();
}

TEST(LockFile, OneHolderAtATimeInThisProcessOrAnother) {
  test::TempDir dir;
  const fs::path path = dir.path() / "tunnel.lock";
  {
    auto first = try_lock_file(path);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first) << "a fresh lock file is free";
    EXPECT_FALSE(free_here(path)) << "a second holder in the same process";
    auto other = try_from_another_process(path);
    EXPECT_EQ(other.found, "refused");
    EXPECT_EQ(other.spawned.process.wait().value_or(0), 3u);
  }
  EXPECT_TRUE(free_here(path)) << "the lock outlived its holder";
}

TEST(LockFile, AKilledHolderLetsGo) {
  test::TempDir dir;
  const fs::path path = dir.path() / "tunnel.lock";
  auto holder = try_from_another_process(path);
  ASSERT_EQ(holder.found, "held");
  EXPECT_FALSE(free_here(path));
  // TerminateProcess on Windows; SIGTERM here, which the holder does not handle: no code of its
  // own runs, the system closes what it held.
  ASSERT_TRUE(holder.spawned.process.terminate());
  ASSERT_TRUE(holder.spawned.process.wait());
  EXPECT_TRUE(free_here(path));
}

TEST(LockFile, AChildStartedWhileItIsHeldDoesNotKeepIt) {
  test::TempDir dir;
  const fs::path path = dir.path() / "tunnel.lock";
  std::optional<SpawnedProcess> child;
  {
    auto lock = try_lock_file(path);
    ASSERT_TRUE(lock && *lock);
    auto spawned = spawn_process(LaunchRequest{test::test_child_path(), {"sleep", "60000"}, std::nullopt, ChildStdin::empty});
    ASSERT_TRUE(spawned) << spawned.error();
    child.emplace(std::move(*spawned));
  }
  EXPECT_TRUE(free_here(path)) << "the child inherited the lock";
  ASSERT_TRUE(child->process.terminate());
  (void)child->process.wait();
}

}  // namespace
}  // namespace nimbra::platform
