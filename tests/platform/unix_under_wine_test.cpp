#ifdef _WIN32
// Tests under Wine set Wine's own facts (owners, modes) through Unix programs; the helper that runs
// them must return only once the program has ended, and must tell a program that failed.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace nimbra {
namespace {

namespace fs = std::filesystem;

TEST(UnixProgramsUnderWine, TheRunReturnsOnlyOnceTheProgramHasEnded) {
  if (!test::under_wine()) GTEST_SKIP() << "Wine only";
  test::TempDir tmp;
  const fs::path done = tmp.path() / "done";
  // The program's last act comes a second after its start, long after Wine has reported it started.
  auto ran = test::run_unix_under_wine({"/bin/sh", "-c", "sleep 1; echo finished >\"$0\"", test::unix_path_under_wine(done)});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(fs::exists(done)) << "the run returned before the program ended";
}

TEST(UnixProgramsUnderWine, AFailedProgramIsReportedWithItsStatusAndOutput) {
  if (!test::under_wine()) GTEST_SKIP() << "Wine only";
  struct Case {
    std::vector<std::string> argv;
    std::string error_start;
    std::string output_part;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "exit 3"}, "/bin/sh -c \"exit 3\" ended with status 3: ", ""},
      {{"/bin/sh", "-c", "echo no such folder >&2; exit 2"}, "/bin/sh -c \"echo no such folder >&2; exit 2\" ended with status 2: ",
       "no such folder"},
      {{"/nimbra-test/no-such-program"}, "/nimbra-test/no-such-program ended with status 127: ", "no-such-program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_start);
    auto ran = test::run_unix_under_wine(c.argv);
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().starts_with(c.error_start)) << ran.error();
    EXPECT_NE(ran.error().find(c.output_part, c.error_start.size()), std::string::npos) << ran.error();
  }
}

}  // namespace
}  // namespace nimbra
#endif
