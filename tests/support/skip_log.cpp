// Every skipped test case is written, with its reason, to the file NIMBRA_TEST_SKIP_LOG names (the
// build folder's test-skips.txt, which ctest clears at the start of a run and shows at its end:
// tests/CMakeLists.txt). ctest prints a passing program's output nowhere, so without this list a
// case that skips on one system would go unseen. Compiled into every test program.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/folders.h"

namespace {

std::string program_name() {
  auto exe = nimbra::platform::executable_path();
  return exe ? exe->filename().string() : std::string("?");
}

class SkipLog : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult& result = *info.result();
    if (!result.Skipped()) return;
    const char* path = std::getenv("NIMBRA_TEST_SKIP_LOG");
    if (!path || !*path) return;
    std::string reason;
    for (int i = 0; i < result.total_part_count(); ++i)
      if (result.GetTestPartResult(i).skipped()) reason = result.GetTestPartResult(i).message();
    for (char& c : reason)
      if (c == '\n' || c == '\r') c = ' ';
    const std::string line =
        program_name() + ": " + info.test_suite_name() + "." + info.name() + ": " + reason + "\n";
    // One write per line in append mode, so programs that run at once do not mix their lines.
    if (FILE* f = std::fopen(path, "ab")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
};

// Registered before main() runs, so the listener sees every case whichever main the program has.
const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new SkipLog);
  return true;
}();

}  // namespace
