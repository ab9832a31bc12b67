#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/test_support.h"
#include "tools/nimbra-invoke/invoke_line.h"
#include "app/command_table.h"

namespace nimbra {
namespace {

TEST(InvokeLine, AnswersOneJsonLinePerCommandAndAClearErrorForBadLines) {
  WorkerPool pool(1);
  const CommandEnv env{AppState{}, AppHandle{}, &pool};
  const auto table = product_commands();
  struct Case {
    const char* line;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {"stack_status", R"({"ok":{"running":false,"tavrelPid":null,"tun2socksPid":null,"reconnecting":false}})"},
      {"  stack_logs   {}  ", R"({"ok":[]})"},
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"nope", R"({"error":"unknown command: nope"})"},
      {"stack_status {not json", R"({"error":"invalid input line: the arguments after `stack_status` are not valid JSON"})"},
      {"stack_status [1]", R"({"error":"invalid arguments of command `stack_status`: expected a JSON object"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_invoke_line(table, env, c.line), c.answer) << c.line;
}

// The real program as a separate process: lines in on stdin, one answer line each on stdout.
TEST(InvokeProcess, RoundTripThroughStdinAndStdout) {
  test::TempDir dir;
  const auto input = dir.path() / "input.txt";
  std::ofstream(input) << "stack_status\n\nbogus {}\nstack_logs\n";
#ifdef _WIN32
  const auto exe = test::bin_dir() / "nimbra-invoke.exe";
  // cmd.exe strips the outermost pair of quotes of a command line with more than two.
  const std::string command = "\"\"" + exe.string() + "\" < \"" + input.string() + "\"\"";
  FILE* pipe = _popen(command.c_str(), "r");
#else
  // A home of its own: at start-up the runner gives back (and renames) a route record it finds in
  // the user's folders, and nothing of the user's may be touched by a test.
  const auto home = dir.path() / "home";
  std::string folders = "HOME=\"" + home.string() + "\"";
  for (const auto& [variable, sub] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
                                      std::pair{"XDG_STATE_HOME", "state"}, std::pair{"XDG_CACHE_HOME", "cache"}})
    folders += std::string(" ") + variable + "=\"" + (home / sub).string() + "\"";
  std::filesystem::create_directories(home);
  const auto exe = test::bin_dir() / "nimbra-invoke";
  const std::string command = folders + " \"" + exe.string() + "\" < \"" + input.string() + "\"";
  FILE* pipe = popen(command.c_str(), "r");
#endif
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
#ifdef _WIN32
  const int status = _pclose(pipe);
#else
  const int status = pclose(pipe);
#endif
  EXPECT_EQ(status, 0);
  std::erase(output, '\r');
  EXPECT_EQ(output,
            "{\"ok\":{\"running\":false,\"tavrelPid\":null,\"tun2socksPid\":null,\"reconnecting\":false}}\n"
            "{\"error\":\"unknown command: bogus\"}\n"
            "{\"ok\":[]}\n");
}

}  // namespace
}  // namespace nimbra
