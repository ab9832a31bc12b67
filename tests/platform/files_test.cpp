/*
 * Exercises file attribute lookup, whole-file copying and path-to-text conversion against real
 * files. Each test that touches the disk works in its own temporary directory, puts known bytes
 * there with the small helpers, calls the platform function and then reads contents or permissions
 * back. Failures are expected as values whose text carries the system's error number, not as
 * exceptions.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/file_io.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace nimbra::platform {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of this statement, so the bytes can be read back once the
// call returns. Existing content is truncated.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces make the end-of-stream iterator. A file that cannot be opened reads as an
  // empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

bool read_only(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::owner_write) == fs::perms::none;
}

void set_read_only(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

TEST(FileAttributes, TellsFoldersFromFilesAndFailsOnMissingPaths) {
  test::TempDir dir;
  write(dir.path() / "f", "x");
  auto file = file_attributes(dir.path() / "f");
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->regular_file);
  EXPECT_FALSE(file->directory);

  auto folder = file_attributes(dir.path());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(folder->directory);
  EXPECT_FALSE(folder->regular_file);

  // The second path runs through a regular file, so the lookup fails at a parent that is no
  // folder, not just at an absent name.
  for (const fs::path& missing : {dir.path() / "none", dir.path() / "f" / "below-a-file"}) {
    auto r = file_attributes(missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  }
}

TEST(FileAttributes, FollowsLinks) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "target-dir");
  std::error_code ec;
  fs::create_directory_symlink(dir.path() / "target-dir", dir.path() / "link", ec);
  if (ec) GTEST_SKIP() << "links cannot be made here: " << ec.message();
  auto r = file_attributes(dir.path() / "link");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->directory);

  fs::create_directory_symlink(dir.path() / "gone", dir.path() / "dangling", ec);
  EXPECT_FALSE(file_attributes(dir.path() / "dangling"));
}

TEST(CopyFileReplacing, ReplacesTheTargetWhole) {
  test::TempDir dir;
  write(dir.path() / "src", "new");
  // Longer than the new text on purpose: overwriting without truncation would leave "newuch longer
  // old content".
  write(dir.path() / "dst", "a much longer old content");
  ASSERT_TRUE(copy_file_replacing(dir.path() / "src", dir.path() / "dst"));
  EXPECT_EQ(read(dir.path() / "dst"), "new");
  // Nothing is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  auto missing = copy_file_replacing(dir.path() / "none", dir.path() / "dst");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error "), std::string::npos) << missing.error();
  EXPECT_EQ(read(dir.path() / "dst"), "new");
}

TEST(CopyFileReplacing, CarriesTheAttributesAndStillReplacesAReadOnlyCopy) {
  test::TempDir dir;
  write(dir.path() / "src", "v1");
  set_read_only(dir.path() / "src");
  ASSERT_TRUE(copy_file_replacing(dir.path() / "src", dir.path() / "dst"));
  EXPECT_TRUE(read_only(dir.path() / "dst"));

  // The next start copies again over its own read-only copy.
  fs::permissions(dir.path() / "src", fs::perms::owner_write, fs::perm_options::add);
  // Needs the write bit restored just above; this helper reports no failed open, so "v1" would
  // silently stay.
  write(dir.path() / "src", "v2");
  set_read_only(dir.path() / "src");
  auto again = copy_file_replacing(dir.path() / "src", dir.path() / "dst");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read(dir.path() / "dst"), "v2");
  EXPECT_TRUE(read_only(dir.path() / "dst"));
  fs::permissions(dir.path() / "src", fs::perms::owner_write, fs::perm_options::add);
  fs::permissions(dir.path() / "dst", fs::perms::owner_write, fs::perm_options::add);
}

TEST(PathText, ShowsUnshowableCharactersAsReplacementCharacter) {
#ifdef _WIN32
  const fs::path path(std::wstring(L"C:\\a\xD800" L"b"));
  EXPECT_EQ(path_text(path), "C:\\a\xEF\xBF\xBD" "b");
#else
  // The byte FF never occurs in UTF-8 and becomes one U+FFFD (EF BF BD), while the valid pair C3
  // A9 passes unchanged. The literal is split because "b" would otherwise be read as another hex
  // digit.
  const fs::path path(std::string("/a\xFF" "b/\xC3\xA9"));
  EXPECT_EQ(path_text(path), "/a\xEF\xBF\xBD" "b/\xC3\xA9");
#endif
}

}  // namespace
}  // namespace nimbra::platform
