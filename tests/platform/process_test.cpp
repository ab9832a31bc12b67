#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "platform/process.h"
#include "platform/system_tools.h"
#include "tests/support/children.h"

namespace nimbra::platform {
namespace {

LaunchRequest child(std::vector<std::string> args, ChildStdin in = ChildStdin::empty) {
  return LaunchRequest{test::test_child_path(), std::move(args), std::nullopt, in};
}

TEST(WindowsCommandLine, QuotesByTheStandardRules) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> table = {
      {{"prog", "plain"}, "prog plain"},
      {{"prog", ""}, "prog \"\""},
      {{"prog", "two words"}, "prog \"two words\""},
      {{"prog", "tab\there"}, "prog \"tab\there\""},
      {{"prog", "say \"hi\""}, "prog \"say \\\"hi\\\"\""},
      {{"prog", "a\"b"}, "prog a\\\"b"},
      {{"prog", "dir\\"}, "prog dir\\"},                      // no quote follows: kept as is
      {{"prog", "my dir\\"}, "prog \"my dir\\\\\""},          // doubled before the closing quote
      {{"prog", "a\\\\\"b"}, "prog a\\\\\\\\\\\"b"},          // two backslashes then a quote
      {{"prog", "C:\\path\\to"}, "prog C:\\path\\to"},
      {{"C:\\Program Files\\x.exe", "-a"}, "\"C:\\Program Files\\x.exe\" -a"},
  };
  for (const auto& c : table) EXPECT_EQ(quote_windows_command_line(c.args), c.line) << c.line;
}

// Each argument goes through the real process start (CreateProcessW on Windows, where the child
// splits its command line as Windows does) and comes back byte for byte.
TEST(SpawnProcess, ArgumentsArriveByteForByte) {
  const std::vector<std::string> nasty = {
      "",
      " ",
      "two words",
      "\ttab",
      "quote\"inside",
      "\"",
      "\"\"",
      "trailing\\",
      "trailing two\\\\",
      "space then trailing\\",
      "back\\\"quote",
      "back\\\\\"quote two",
      "$env:PATH | Out-Null; 'single' \"double\"",
      "a & b | c > d < e ^ f",
      "Привет, мир — ünïcödé ✓",
      "C:\\Program Files\\dir\\",
  };
  std::vector<std::string> args{"args"};
  args.insert(args.end(), nasty.begin(), nasty.end());
  auto run = run_to_end(child(args));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0u);
  std::istringstream lines(run->stdout_bytes);
  std::string line;
  for (const auto& expected : nasty) {
    ASSERT_TRUE(std::getline(lines, line)) << "missing: " << expected;
    EXPECT_EQ(line, test::hex(expected)) << "argument: [" << expected << "]";
  }
  EXPECT_FALSE(std::getline(lines, line)) << "extra argument: " << line;
}

TEST(SpawnProcess, ReportsExitCodesAndBothStreams) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t code;
  };
  std::vector<Case> table = {{{"exit", "0"}, 0}, {{"exit", "1"}, 1}, {{"exit", "42"}, 42}, {{"exit", "255"}, 255}};
#ifdef _WIN32
  table.push_back({{"exit", "-1073741819"}, 0xC0000005u});  // a crash code, top bit set
#endif
  for (const auto& c : table) {
    auto run = run_to_end(child(c.args));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, c.code) << c.args[1];
  }
  auto flood = run_to_end(child({"flood", "3"}));
  ASSERT_TRUE(flood) << flood.error();
  EXPECT_EQ(flood->stdout_bytes, "o0\no1\no2\n");
  EXPECT_EQ(flood->stderr_bytes, "e0\ne1\ne2\n");
}

#ifdef _WIN32
// The engine's rights: a restricted copy of our token. What Wine models of it: the token reaches
// the child, whose Administrators group is for deny entries only and whose privileges are gone
// but change-notify, at this program's own integrity level; the same child started with our own
// rights shows the group enabled (the control that the test reads a real difference).
TEST(SpawnProcess, ARestrictedChildRunsWithoutAdministratorRights) {
  auto read = [](ChildRights rights) -> std::map<std::string, std::string> {
    auto launch = child({"token"});
    launch.rights = rights;
    launch.end_with_program = true;  // as the stack starts it: inside the program's job
    auto run = run_to_end(launch);
    EXPECT_TRUE(run) << (run ? "" : run.error());
    std::map<std::string, std::string> fields{
        {"administrators", "(none)"}, {"privileges", "(none)"}, {"integrity", "(none)"}, {"restricted", "(none)"}};
    if (!run) return fields;
    EXPECT_EQ(run->exit_code, 0u);
    std::istringstream lines(run->stdout_bytes);
    for (std::string line; std::getline(lines, line);)
      if (const auto eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    return fields;
  };
  const auto own = read(ChildRights::same);
  const auto restricted = read(ChildRights::restricted);
  ASSERT_EQ(own.at("administrators"), "enabled") << "this test runs as an administrator, as the program does";
  EXPECT_EQ(restricted.at("administrators"), "deny-only");
  EXPECT_NE(own.at("privileges"), "SeChangeNotifyPrivilege") << "the control holds more than change-notify";
  EXPECT_EQ(restricted.at("privileges"), "SeChangeNotifyPrivilege");
  EXPECT_EQ(restricted.at("integrity"), own.at("integrity")) << "never lowered to medium";
  EXPECT_EQ(restricted.at("restricted"), "no") << "no restricting SIDs: its access checks are its groups' alone";
}
#else
// POSIX starts every child with this program's own rights.
TEST(SpawnProcess, ARestrictedChildStartsTheSameOnPosix) {
  auto launch = child({"exit", "7"});
  launch.rights = ChildRights::restricted;
  auto run = run_to_end(launch);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 7u);
}
#endif

TEST(SpawnProcess, AMissingProgramIsTheSystemsError) {
  test::TempDir dir;
  auto spawned = spawn_process(LaunchRequest{dir.path() / "no-such-program.exe", {}, std::nullopt, ChildStdin::empty});
  ASSERT_FALSE(spawned);
  EXPECT_NE(spawned.error().find("(os error 2)"), std::string::npos) << spawned.error();
}

TEST(SpawnProcess, WorkingFolderAndEmptyStandardInput) {
  test::TempDir dir;
  auto launch = child({"cwd"});
  launch.working_dir = dir.path();
  auto run = run_to_end(launch);
  ASSERT_TRUE(run) << run.error();
  std::string printed = run->stdout_bytes;
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  EXPECT_TRUE(std::filesystem::equivalent(printed, dir.path())) << printed;

  auto in = run_to_end(child({"stdin"}, ChildStdin::empty));
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->stdout_bytes, "eof\n");
}

TEST(Process, ExitQueryDoesNotWaitAndTerminateEndsTheChild) {
  auto spawned = spawn_process(child({"sleep", "60000"}));
  ASSERT_TRUE(spawned) << spawned.error();
  Process& p = spawned->process;
  EXPECT_NE(p.pid(), 0u);
  auto running = p.try_exit_code();
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(running->has_value());

  ASSERT_TRUE(p.terminate());
  auto code = p.wait();
  ASSERT_TRUE(code) << code.error();
#ifdef _WIN32
  EXPECT_EQ(*code, 1u);  // TerminateProcess with exit code 1
#else
  EXPECT_EQ(*code, 128u + 15u);  // death by SIGTERM
#endif
  // The child is reaped and its ID may be reused: a further kill must not reach anyone.
  EXPECT_TRUE(p.terminate());
  EXPECT_EQ(p.try_exit_code().value(), *code);

  // The pipes reach their end once the child is gone.
  char buffer[64];
  EXPECT_EQ(spawned->stdout_pipe.read(buffer).value(), 0u);
}

TEST(SystemTools, AreFoundInTheSystemsOwnPlace) {
#ifdef _WIN32
  wchar_t system32[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system32, MAX_PATH);
  const std::filesystem::path dir(std::wstring(system32, n));
  EXPECT_EQ(system_tool_path("taskkill").value(), dir / L"taskkill.exe");
  EXPECT_EQ(system_tool_path("netstat").value(), dir / L"netstat.exe");
  EXPECT_EQ(system_tool_path("powershell").value(), dir / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe");
#else
  // A tool in the working folder, or in a relative PATH entry, is never chosen.
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin");
  std::filesystem::copy_file(test::test_child_path(), dir.path() / "bin" / "taskkill");
  std::filesystem::copy_file(test::test_child_path(), dir.path() / "taskkill");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    test::ScopedEnv path("PATH", std::string(".:bin"));
    EXPECT_FALSE(system_tool_path("taskkill"));
  }
  {
    test::ScopedEnv path("PATH", "/nonexistent:" + (dir.path() / "bin").string());
    EXPECT_EQ(system_tool_path("taskkill").value(), dir.path() / "bin" / "taskkill");
    auto missing = system_tool_path("powershell");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos);
  }
  std::filesystem::current_path(old_cwd);
#endif
}

}  // namespace
}  // namespace nimbra::platform
