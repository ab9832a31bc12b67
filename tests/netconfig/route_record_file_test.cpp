#include <gtest/gtest.h>

#include <fstream>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include "core/log_journal.h"
#include "netconfig/route_record_file.h"
#include "platform/file_io.h"
#include "tests/support/test_support.h"

namespace nimbra {
namespace {

RouteRecordFile sample() {
  RouteRecordFile r;
  r.routes = WintunRoutes{"tavrel", 41, "192.168.1.1", 12, {"1.1.1.1", "203.0.113.7"}};
  r.owner = RecordedProcess{"owner", 4100, "C:\\Program Files\\Nimbra VPN\\nimbra-vpn.exe"};
  r.children = {{"tun2socks", 4200, "C:\\x\\tun2socks.exe"}, {"tavrel", 4300, "C:\\x\\tavrel.exe"}};
  return r;
}

TEST(RouteRecordFile, RoundTripsEveryField) {
  std::string pairs;  // 128 characters beyond U+FFFF: 256 UTF-16 units in 512 bytes
  for (int i = 0; i < 128; ++i) pairs += "\xF0\x9F\x98\x80";
  // The adapter name at its bound of 256 units is still taken; 257 are refused below.
  for (const std::string& adapter : {std::string("tavrel"), std::string(256, 'n'), pairs}) {
    auto record = sample();
    record.routes.adapter_name = adapter;
    auto back = decode_route_record(encode_route_record(record));
    ASSERT_TRUE(back) << adapter.size() << " bytes: " << back.error();
    EXPECT_EQ(*back, record);
  }
}

// A record that a crash cut short or someone changed is refused as a whole, with the reason.
TEST(RouteRecordFile, RefusesWhatItCannotTrust) {
  const std::string good = encode_route_record(sample());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "not JSON"},
      {good.substr(0, good.size() / 2), "not JSON"},
      {"[1,2]", "not a JSON object"},
      {with("\"gateway\": \"192.168.1.1\"", "\"gateway\": \"1.1.1.1'; Remove-Item C:\\\\\""), "`gateway` is not an IPv4 address"},
      {with("\"203.0.113.7\"", "\"203.0.113.7/8\""), "`bypass_ips` holds something other than an IPv4 address"},
      {with("\"adapter_if_index\": 41", "\"adapter_if_index\": -41"), "`adapter_if_index` is not an unsigned number"},
      {with("\"gateway_if_index\": 12", "\"gateway_if_index\": 4294967296"), "`gateway_if_index` is out of range"},
      {with("\"owner\"", "\"someone\""), "`owner` is missing"},
      {with("\"pid\": 4300", "\"pid\": \"4300\""), "`pid` is not an unsigned number"},
      {with("\"adapter_name\": \"tavrel\"", "\"adapter_name\": \"" + std::string(257, 'n') + "\""),
       "`adapter_name` is longer than 256 characters"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_route_record(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_NE(decoded.error().find(c.reason), std::string::npos) << decoded.error();
    EXPECT_LT(decoded.error().size(), 400u) << "an error quotes the record short";
  }
}

// The copy on disk follows the route slot: written where the state says, removed on request, and
// nothing at all when the state names no file (as in a run that keeps none).
TEST(RouteRecordFile, KeptAndDroppedWhereTheStateSays) {
  test::TempDir tmp;
  AppState state;
  keep_route_record(state, sample());
  drop_route_record(state);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

  const auto root = tmp.path() / "state";
  const auto path = root / "runtime" / "1" / ROUTE_RECORD_FILE_NAME;
  (*state.lock())->route_record_root = root;
  (*state.lock())->route_record_file = path;
  keep_route_record(state, sample());
  auto text = platform::read_whole_file(path);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(decode_route_record(*text).value(), sample());
  drop_route_record(state);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE((*state.lock())->logs.empty());

  // A folder on the way that is not one the program made: nothing is written through it, one
  // journal line says so, and the start goes on.
  std::ofstream(root / "in-the-way") << "a file";
  (*state.lock())->route_record_file = root / "in-the-way" / ROUTE_RECORD_FILE_NAME;
  keep_route_record(state, sample());
  ASSERT_EQ((*state.lock())->logs.size(), 1u);
  EXPECT_NE((*state.lock())->logs.front().find("[system] cannot keep the route record"), std::string::npos);
  EXPECT_NE((*state.lock())->logs.front().find("refusing folder"), std::string::npos) << (*state.lock())->logs.front();
}

// The record names the server's addresses: the folders let Users read the runtime copies, but the
// record itself is for SYSTEM and Administrators alone, from the moment the file exists.
TEST(RouteRecordFile, OnlyAdministratorsMayReadIt) {
  if (test::under_wine()) GTEST_SKIP() << "Wine stores no access list: it shows the Unix mode instead";
  test::TempDir tmp;
  AppState state;
  const auto root = tmp.path() / "state";
  const auto path = root / "runtime" / "1" / ROUTE_RECORD_FILE_NAME;
  (*state.lock())->route_record_root = root;
  (*state.lock())->route_record_file = path;
  keep_route_record(state, sample());
  keep_route_record(state, sample());  // a replacement keeps to the same rule
  ASSERT_TRUE(std::filesystem::exists(path));
#ifdef _WIN32
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr, &sd),
            ERROR_SUCCESS);
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  const std::wstring sddl = text;
  LocalFree(text);
  LocalFree(sd);
  EXPECT_EQ(sddl, L"D:P(A;;FA;;;SY)(A;;FA;;;BA)");
#else
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
}

}  // namespace
}  // namespace nimbra
