#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "app/command_table.h"
#include "core/commands.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "probes/profile_store.h"
#include "tests/support/saved_profiles.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace nimbra {
namespace {

// The file the program writes for the built-in defaults, byte for byte.
constexpr std::string_view DEFAULT_PROFILE_FILE = R"({
  "useWintunTunnel": true,
  "roomId": "73918260475132",
  "keyHex": "9e21c7a04b58d36f1a02e94c7b35d86f0c4a91e83b51d08f6a19c42e75b03d8e",
  "socksPort": 8809,
  "mtu": 1500,
  "dnsServers": [
    "1.1.1.1",
    "8.8.8.8"
  ],
  "tunLogLevel": "warn",
  "leakGuard": true,
  "reconnect": true
})";

// A profile as the program wrote it before the leak guard existed: it loads with the guard on.
constexpr std::string_view PROFILE_BEFORE_THE_LEAK_GUARD = R"({
  "useWintunTunnel": true,
  "roomId": "73918260475132",
  "keyHex": "9e21c7a04b58d36f1a02e94c7b35d86f0c4a91e83b51d08f6a19c42e75b03d8e",
  "socksPort": 8809,
  "mtu": 1400,
  "dnsServers": [
    "1.1.1.1",
    "8.8.8.8"
  ],
  "tunLogLevel": "warn"
})";

AppHandle handle_in(const std::filesystem::path& folder) {
  AppHandle app;
  app.app_config_dir = [folder]() -> std::expected<std::filesystem::path, std::string> { return folder; };
  return app;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class ProfileStore : public testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path folder = dir.path() / "roaming" / "com.orvane.tavrelclient";
  AppHandle app = handle_in(folder);
  std::filesystem::path file = folder / "profile.json";
};

TEST_F(ProfileStore, FileContentsDecodeOrFailWithTheirPrefix) {
  LaunchConfig mtu_1400;
  mtu_1400.mtu = 1400;
  LaunchConfig room_1;
  room_1.roomId = "1";
  struct Case {
    std::string bytes;
    std::expected<LaunchConfig, std::string> result;  // for errors: the text must start with this
    std::string also_names = {};                       // and contain this
  };
  const std::string bad_read = "cannot read profile: ", bad_json = "invalid profile json: ";
  const std::vector<Case> cases = {
      {"{}", LaunchConfig{}},
      {R"({"mtu":1400})", mtu_1400},
      {std::string(PROFILE_BEFORE_THE_LEAK_GUARD), mtu_1400},
      {"\n\t{ \"roomId\" : \"1\" ,\n \"later\": [1, {\"x\": null}] }\n", room_1},
      {R"({"other":{"mtu":1},"mtu":1400})", mtu_1400},
      {"{", std::unexpected(bad_json)},
      {"", std::unexpected(bad_json)},
      {"[]", std::unexpected(bad_json)},
      {"{} {}", std::unexpected(bad_json)},
      {"\xEF\xBB\xBF{}", std::unexpected(bad_json)},
      {std::string("\xFF\xFE{\0}\0", 6), std::unexpected(bad_read)},
      {"{\"roomId\":\"\xC3\x28\"}", std::unexpected(bad_read)},
      {"{\"roomId\":\"\xED\xA0\x80\"}", std::unexpected(bad_read)},  // an encoded surrogate
      {R"({"mtu":1400,"mtu":1500})", std::unexpected(bad_json), "mtu"},
      {R"({"other":{"a":1,"a":2}})", std::unexpected(bad_json), "`a`"},
      {R"({"socksPort":"8809"})", std::unexpected(bad_json), "socksPort"},
      {R"({"dnsServers":["1.1.1.1",2]})", std::unexpected(bad_json), "dnsServers"},
      {R"({"mtu":65536})", std::unexpected(bad_json), "mtu"},
      // Blanks make a file of any size: at the limit it loads, one byte more is refused unread.
      {R"({"mtu":1400})" + std::string(MAX_PROFILE_BYTES - 12, ' '), mtu_1400},
      {R"({"mtu":1400})" + std::string(MAX_PROFILE_BYTES - 11, ' '), std::unexpected(bad_read),
       platform::file_too_large_text(MAX_PROFILE_BYTES)},
  };
  ASSERT_TRUE(resolve_profile_path(app));
  for (const auto& c : cases) {
    write_bytes(file, c.bytes);
    const auto got = load_profile(app);
    const auto shown = testing::PrintToString(c.bytes);
    if (c.result) {
      ASSERT_TRUE(got) << shown << ": " << got.error();
      EXPECT_EQ(*got, *c.result) << shown;
    } else {
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error().rfind(c.result.error(), 0), 0u) << shown << ": " << got.error();
      EXPECT_GT(got.error().size(), c.result.error().size()) << "the reason follows the prefix";
      EXPECT_NE(got.error().find(c.also_names), std::string::npos) << shown << ": " << got.error();
    }
    EXPECT_EQ(read_bytes(file), c.bytes) << "a load changes nothing";
  }
}

// Hostile profiles: the error quotes at most 80 characters of what it found, and a list that would
// make the interface script longer than a command line is refused, not loaded.
TEST(ProfileBytes, HugeValuesAreRefusedWithShortErrors) {
  const std::string digits(100000, '9');
  std::string many = R"({"dnsServers":[)";
  for (int i = 0; i < 200000; ++i) many += i ? R"(,"1.1.1.1")" : R"("1.1.1.1")";
  many += "]}";
  const struct {
    std::string bytes;
    std::string names;
  } cases[] = {
      {R"({"socksPort":)" + digits + "}", "number overflow"},
      {R"({"roomId":")" + std::string(100000, 'r'), "last read: '\"rrr"},  // a text never closed
      {R"({"roomId":")" + std::string(50000, 'r') + R"(","roomId":"1"})", "duplicate key"},
      {many, "`dnsServers`: expected at most 64 entries, got 200000"},
  };
  for (const auto& c : cases) {
    const auto got = parse_profile_bytes(c.bytes);
    ASSERT_FALSE(got) << c.names;
    EXPECT_NE(got.error().find(c.names), std::string::npos) << got.error();
    EXPECT_LT(got.error().size(), 400u) << got.error();
  }
}

TEST_F(ProfileStore, FirstLoadCreatesTheFolderButNoFile) {
  const auto got = load_profile(app);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, LaunchConfig{});
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ProfileStore, SaveWritesTheExactLayoutAndLoadsBackTheSameRecord) {
  auto path = save_profile(app, LaunchConfig{});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(std::filesystem::path(*path), file);
  EXPECT_EQ(read_bytes(file), DEFAULT_PROFILE_FILE);

  LaunchConfig odd;
  odd.useWintunTunnel = false;
  odd.roomId = "  комната \"7\"\\ ";
  odd.keyHex = "";
  odd.socksPort = 0;
  odd.mtu = 65535;
  odd.dnsServers = {};
  odd.tunLogLevel = "debug";
  odd.leakGuard = false;
  ASSERT_TRUE(save_profile(app, odd));
  const std::string text = read_bytes(file);
  EXPECT_NE(text.find("\n  \"dnsServers\": [],\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(load_profile(app), odd);

  // A shorter record over a longer one leaves nothing of the old file behind.
  LaunchConfig shorter;
  shorter.dnsServers = {"9.9.9.9"};
  ASSERT_TRUE(save_profile(app, shorter));
  EXPECT_EQ(load_profile(app), shorter);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"profile.json"}) << "no temporary file is left behind";
}

TEST_F(ProfileStore, FailuresAnswerTheirPrefix) {
  AppHandle lost;
  lost.app_config_dir = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("no roaming folder"));
  };
  EXPECT_EQ(load_profile(lost).error(), "app config dir error: no roaming folder");
  EXPECT_EQ(save_profile(lost, {}).error(), "app config dir error: no roaming folder");

  // A file where the folder should be.
  write_bytes(dir.path() / "blocked", "x");
  const auto blocked = handle_in(dir.path() / "blocked" / "inner");
  for (const auto& error : {load_profile(blocked).error(), save_profile(blocked, {}).error()})
    EXPECT_EQ(error.rfind("cannot create config dir: ", 0), 0u) << error;

  // A folder where the file should be: it can neither be read nor replaced, and the failed
  // save leaves no temporary file behind.
  std::filesystem::create_directories(file / "keep");
  const auto read = load_profile(app);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().rfind("cannot read profile: ", 0), 0u) << read.error();
  const auto written = save_profile(app, {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind("cannot write profile: ", 0), 0u) << written.error();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST_F(ProfileStore, CommandsAnswerThroughTheCommandTable) {
  WorkerPool pool(1);
  const CommandEnv env{AppState{}, app, &pool};
  const auto table = product_commands();
  EXPECT_EQ(dump_json(invoke_and_wait(table, env, "load_profile", Json::object()).value()), dump_json(to_json(LaunchConfig{})));

  const auto saved = invoke_and_wait(table, env, "save_profile", Json::parse(R"({"config":{"mtu":1280}})"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->get<std::string>(), platform::path_text(file));
  LaunchConfig expected;
  expected.mtu = 1280;
  EXPECT_EQ(dump_json(invoke_and_wait(table, env, "load_profile", Json::object()).value()), dump_json(to_json(expected)));
}

// A save that runs out of room (a file size limit stands in for a full disk) fails with its
// prefix, leaves the previous profile whole and removes its temporary file.
TEST_F(ProfileStore, ASaveThatCannotFinishKeepsTheOldProfile) {
#ifdef _WIN32
  // The Windows way to a full disk is a small volume of its own (a mounted virtual disk), which a
  // test cannot make without changing the machine.
  GTEST_SKIP() << "Windows has no per-process file size limit to stand in for a full disk";
#else
  LaunchConfig old;
  old.roomId = "old";
  ASSERT_TRUE(save_profile(app, old));
  const std::string before = read_bytes(file);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of ending the process
    const rlimit limit{64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
    LaunchConfig bigger;
    bigger.dnsServers.assign(100, "203.0.113.250");
    const auto saved = save_profile(app, bigger);
    _exit(!saved && saved.error().starts_with("cannot write profile: ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not fail with its prefix";
  EXPECT_EQ(read_bytes(file), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1)
      << "the temporary file is removed";
#endif
}

// A save killed at any moment leaves either the previous profile or the new one, never a
// truncated or empty file. The child alternates two records of different lengths, so a file cut
// short or mixed would not decode to either. Linux: a forked child and SIGKILL; Windows: the
// profile-saver child and TerminateProcess, once it has saved the first time.
// The moments of the kills come from a random seed, named in a failure's message and in the
// test's recorded properties (seed); NIMBRA_TEST_SEED=<that number> replays the same moments.
// The saver's own speed still varies from run to run, so a replay makes the failure likely, not
// certain: run it a few times (--gtest_repeat).
TEST_F(ProfileStore, ASaveKilledAtAnyMomentLeavesAWholeProfile) {
  const LaunchConfig longer = test::longer_profile();
  const LaunchConfig shorter = test::shorter_profile();
  ASSERT_TRUE(save_profile(app, shorter));

  std::uint32_t seed = std::random_device{}();
  if (const char* given = std::getenv("NIMBRA_TEST_SEED"); given && *given) {
    const std::string_view text = given;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seed);
    ASSERT_TRUE(error == std::errc{} && end == text.data() + text.size())
        << "NIMBRA_TEST_SEED is not a number from 0 to 4294967295: " << text;
  }
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with NIMBRA_TEST_SEED=" + std::to_string(seed) + ")");
  std::mt19937 random(seed);
  for (int round = 0; round < 50; ++round) {
#ifdef _WIN32
    // Tied to this test's life, so a failed assertion leaves no saver running.
    const platform::LaunchRequest launch{test::bin_dir() / "test-children" / "profile-saver.exe",
                                         {platform::path_text(folder)}, std::nullopt, platform::ChildStdin::empty, true};
    auto saver = platform::spawn_process(launch);
    ASSERT_TRUE(saver) << saver.error();
    std::string said;
    for (char c[16]; said.find('\n') == std::string::npos;) {
      auto n = saver->stdout_pipe.read(c);
      ASSERT_TRUE(n && *n > 0) << "the saving child ended before its first save";
      said.append(c, *n);
    }
    ASSERT_EQ(said.substr(0, said.find_first_of("\r\n")), "saving");
    // Somewhere between a few microseconds and a few dozen saves into the loop.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    ASSERT_TRUE(saver->process.terminate());
    auto code = saver->process.wait();
    ASSERT_TRUE(code) << code.error();
    ASSERT_EQ(*code, 1u) << "the saving child failed on its own";  // TerminateProcess's code; its own failure is 3
#else
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (unsigned i = 0;; ++i) {
        if (!save_profile(app, i % 2 ? shorter : longer)) _exit(3);
      }
    }
    // Somewhere between a few microseconds and a few dozen saves into the loop.
    usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(random));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed on its own, status " << status;
#endif

    const auto loaded = load_profile(app);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
    EXPECT_TRUE(*loaded == longer || *loaded == shorter) << "round " << round;
  }
}

}  // namespace
}  // namespace nimbra
