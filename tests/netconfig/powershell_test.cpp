/*
 * Checks how a script is handed to PowerShell and how its answer comes back, with a small child
 * program started in PowerShell's place. A test sets the child's steps in an environment variable,
 * calls a runner with the child's path, and compares exit code, streams or error text. The raw
 * runner is tested for returning what the process gave, the checked runner for turning that into
 * trimmed text or one error message, and the administrator check for reducing it to a yes or no.
 * Refused scripts are recognised by the log the child would have written.
 */
#include <gtest/gtest.h>

#include "core/text.h"
#include "netconfig/powershell.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "tests/support/children.h"

namespace nimbra {
namespace {

// The test child acts as PowerShell; NIMBRA_TEST_PS says what the "script" does.
struct RunnerFixture : ::testing::Test {
  std::filesystem::path host = test::test_child_path();
};

// Exit code 3 still counts as a run that worked: the raw runner gives a value, with the leading
// blank and the line end left in place.
TEST_F(RunnerFixture, RawRunHandsBackCodeAndBothStreamsUnchanged) {
  test::ScopedEnv steps("NIMBRA_TEST_PS", std::string("out: text \r\n;err:warn\n;exit:3"));
  auto run = run_powershell_with(host, "whatever");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 3u);
  EXPECT_EQ(run->stdout_bytes, " text \r\n");
  EXPECT_EQ(run->stderr_bytes, "warn\n");
}

// Success yields trimmed standard output. A nonzero exit yields an error built from trimmed
// standard error, or from standard output when that is empty, so `exit:1` alone leaves nothing
// after the prefix. The byte 0xFF is not valid UTF-8 and comes back as U+FFFD, three bytes.
TEST_F(RunnerFixture, CheckedRunOutcomes) {
  struct Case {
    const char* steps;
    std::expected<std::string, std::string> answer;
  };
  const std::vector<Case> table = {
      {"out:  hello \r\n", "hello"},
      {"err:only a warning\n;exit:0", ""},  // standard error alone never fails a run
      {"out:ignored;err:  it broke \r\n;exit:1", std::unexpected(std::string("powershell error: it broke"))},
      {"out:  told on stdout\n;exit:2", std::unexpected(std::string("powershell error: told on stdout"))},
      {"exit:1", std::unexpected(std::string("powershell error: "))},
      {"out:bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : table) {
    test::ScopedEnv steps("NIMBRA_TEST_PS", std::string(c.steps));
    EXPECT_EQ(run_powershell_checked_with(host, "script"), c.answer) << c.steps;
  }
}

// A mebibyte is more than a pipe normally buffers. A runner that read standard output to its end
// first would wait for a child that is itself blocked on writing standard error.
TEST_F(RunnerFixture, AMebibyteOnStandardErrorDoesNotStallTheRun) {
  test::ScopedEnv steps("NIMBRA_TEST_PS", std::string("errflood:1048576;out:done;exit:0"));
  auto run = run_powershell_with(host, "flood");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stderr_bytes.size(), 1048576u);
  EXPECT_EQ(run->stdout_bytes, "done");
}

TEST_F(RunnerFixture, TheScriptArrivesByteForByte) {
  test::ScopedEnv steps("NIMBRA_TEST_PS", std::string("echo"));
  // Holds what command-line quoting gets wrong most easily: backslashes before a double quote, a
  // tab, and a final backslash that would otherwise escape the closing quote.
  const std::string script =
      "$ErrorActionPreference='SilentlyContinue'; Get-NetAdapter | Where-Object { $_.Name -eq \"tavrel\" -or "
      "$_.InterfaceDescription -like '*Wintun*' } | Select -Expand ifIndex; \"a \\\" b\\\\\" 'x''y' \t end\\";
  auto run = run_powershell_with(host, script);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, script);
}

TEST_F(RunnerFixture, AScriptWithANulIsRefusedNotCutShort) {
  test::TempDir dir;
  const auto ran = dir.path() / "scripts.log";
  test::ScopedEnv log("NIMBRA_TEST_PS_LOG", ran.string());
  static constexpr char script[] = "Remove-NetRoute 'a\0' -Confirm:$false";
  // The length is passed along because a plain `const char*` would end at the embedded NUL; `- 1`
  // drops just the literal's own terminator.
  auto run = run_powershell_with(host, std::string_view(script, sizeof script - 1));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "powershell failed: the script holds a NUL character");
  EXPECT_FALSE(std::filesystem::exists(ran)) << "PowerShell was started";
}

// Windows starts no command line over 32,767 characters: a script that would make one is refused
// before anything starts, and one just within the limit runs.
TEST_F(RunnerFixture, AScriptOverTheCommandLineLimitIsRefusedBeforeItStarts) {
  test::TempDir dir;
  const auto ran = dir.path() / "scripts.log";
  test::ScopedEnv log("NIMBRA_TEST_PS_LOG", ran.string());
  const std::size_t fixed = utf16_length(platform::quote_windows_command_line(std::vector<std::string>{
      platform::path_text(host), "-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-Command", "x"}));
  const std::string fits(MAX_COMMAND_LINE_UNITS - fixed + 1, 'x');

  auto refused = run_powershell_with(host, fits + "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "powershell failed: the script's command line has 32767 characters, more than the 32766 Windows takes");
  EXPECT_FALSE(std::filesystem::exists(ran)) << "PowerShell was started";
  // Each double quote costs a backslash more on the command line.
  EXPECT_FALSE(run_powershell_with(host, std::string(fits.size() / 2 + 1, '"')));

  test::ScopedEnv steps("NIMBRA_TEST_PS", std::string("exit:0"));
  EXPECT_TRUE(run_powershell_with(host, fits)) << "a script just within the limit runs";
}

TEST_F(RunnerFixture, AMissingPowerShellFailsBothRunnersAndIsNotAdmin) {
  test::TempDir dir;
  const auto missing = dir.path() / "powershell.exe";
  auto raw = run_powershell_with(missing, "x");
  ASSERT_FALSE(raw);
  // `rfind` with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(raw.error().rfind("powershell failed: ", 0), 0u) << raw.error();
  EXPECT_NE(raw.error().find("(os error 2)"), std::string::npos) << raw.error();
  EXPECT_EQ(run_powershell_checked_with(missing, "x").error(), raw.error());
  EXPECT_FALSE(is_running_as_admin_with(missing));
}

// Case and the line end do not matter, but the whole output must be the one word: two lines of
// `true` mean no, and so does `true` from a run that failed.
TEST_F(RunnerFixture, AdministratorCheckAnswers) {
  struct Case {
    const char* steps;
    bool admin;
  };
  const std::vector<Case> table = {
      {"out:True\r\n", true}, {"out:TRUE", true},   {"out:true\n", true},       {"out:false\n", false},
      {"out:", false},        {"out:true\ntrue\n", false}, {"out:true;exit:1", false},
  };
  for (const auto& c : table) {
    test::ScopedEnv steps("NIMBRA_TEST_PS", std::string(c.steps));
    EXPECT_EQ(is_running_as_admin_with(host), c.admin) << c.steps;
  }
  // The check runs exactly the fixed script.
  test::ScopedEnv steps("NIMBRA_TEST_PS", std::string("echo"));
  EXPECT_EQ(run_powershell_with(host, ADMIN_CHECK_SCRIPT)->stdout_bytes,
            "[bool](([Security.Principal.WindowsPrincipal] [Security.Principal.WindowsIdentity]::GetCurrent())."
            "IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator))");
  EXPECT_EQ(ADMIN_CHECK_SCRIPT.size(), 163u);
}

}  // namespace
}  // namespace nimbra
