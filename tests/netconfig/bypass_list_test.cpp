/*
 * Checks how the set of addresses that get bypass routes is put together. Peers are read from
 * netstat text by process ID, host names are resolved to IPv4, and two such sets are merged into
 * one ordered list. The parsing and merging cases work on fixed texts, while the host cases use
 * the system's resolver. Those that read the service hosts take the names from an environment
 * variable, which must be set before the lookup.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "netconfig/bypass_routes.h"
#include "tests/support/children.h"
#include "tests/support/test_support.h"

namespace nimbra {
namespace {

// The process ID both peer tests ask for; rows with 4243 or 1000 stand for other processes.
constexpr std::uint32_t kEngine = 4242;

// Each row is a single netstat line parsed on its own. A line counts when it has the fields
// protocol, local address, remote address, state and process ID, and its remote side is an IPv4
// address with a port. Most rows spoil one of these, so a failure points at one rule.
TEST(EnginePeers, OnlyTheEnginesRemoteIpv4ConnectionsCount) {
  struct Case {
    const char* what;
    std::string line;
    std::set<std::string> peers;
  };
  const std::vector<Case> table = {
      {"established", "  TCP    192.168.1.20:50112     203.0.113.7:443        ESTABLISHED     4242", {"203.0.113.7"}},
      {"carriage return and tabs", "\tTCP\t10.0.0.2:1\t198.51.100.9:80\tTIME_WAIT\t4242\r", {"198.51.100.9"}},
      {"state column not looked at", "TCP 10.0.0.2:1 198.51.100.9:80 4242", {}},  // four fields only
      {"no state, five fields anyway", "TCP 10.0.0.2:1 198.51.100.9:80 SYN_SENT 4242", {"198.51.100.9"}},
      {"other process", "  TCP    192.168.1.20:50112     203.0.113.7:443        ESTABLISHED     4243", {}},
      {"pid with plus", "  TCP    192.168.1.20:50112     203.0.113.7:443        ESTABLISHED     +4242", {"203.0.113.7"}},
      {"listening", "  TCP    0.0.0.0:8809           0.0.0.0:0              LISTENING       4242", {}},
      {"loopback", "  TCP    127.0.0.1:50200        127.0.0.1:8809         ESTABLISHED     4242", {}},
      {"loopback elsewhere in 127/8", "  TCP    127.0.0.1:50200        127.8.9.10:1         ESTABLISHED     4242", {}},
      {"ipv6 loopback", "  TCP    [::1]:50201            [::1]:8809             ESTABLISHED     4242", {}},
      {"ipv6", "  TCP    [2001:db8::2]:1        [2001:db8::1]:443      ESTABLISHED     4242", {}},
      {"bracketed ipv4", "  TCP    [::]:1        [203.0.113.9]:443      ESTABLISHED     4242", {"203.0.113.9"}},
      {"no closing bracket", "  TCP    [::]:1        [203.0.113.9:443      ESTABLISHED     4242", {}},
      {"no port", "  TCP    10.0.0.2:1        203.0.113.9      ESTABLISHED     4242", {}},
      {"udp", "  UDP    0.0.0.0:5353           203.0.113.7:443        ESTABLISHED     4242", {}},
      {"lower case protocol", "  tcp    10.0.0.2:1             203.0.113.7:443        ESTABLISHED     4242", {}},
      {"header", "  Proto  Local Address          Foreign Address        State           PID", {}},
      {"title", "Active Connections", {}},
      {"host name", "  TCP    10.0.0.2:1        relay.example:443      ESTABLISHED     4242", {}},
      {"bad pid", "  TCP    10.0.0.2:1        203.0.113.7:443      ESTABLISHED     42x42", {}},
  };
  // EXPECT lets the remaining rows run after a failure, and the row's label tells which one broke.
  for (const auto& c : table) EXPECT_EQ(parse_engine_tcp_peers(c.line, kEngine), c.peers) << c.what;
}

TEST(EnginePeers, WholeTableGivesEachPeerOnce) {
  // A whole listing with its title, header and CRLF line ends; the last line has no line end.
  const std::string table =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:8809           0.0.0.0:0              LISTENING       4242\r\n"
      "  TCP    192.168.1.20:50112     203.0.113.7:443        ESTABLISHED     4242\r\n"
      "  TCP    192.168.1.20:50113     203.0.113.7:443        ESTABLISHED     4242\r\n"
      "  TCP    192.168.1.20:50114     198.51.100.1:3478      ESTABLISHED     4242\r\n"
      "  TCP    192.168.1.20:50115     192.0.2.55:443         ESTABLISHED     1000\r\n"
      "  TCP    [::1]:50201            [::1]:8809             ESTABLISHED     4242";
  EXPECT_EQ(parse_engine_tcp_peers(table, kEngine), (std::set<std::string>{"198.51.100.1", "203.0.113.7"}));
  EXPECT_TRUE(parse_engine_tcp_peers("", kEngine).empty());
}

TEST(BypassList, UnionOnceEachInByteWiseOrder) {
  EXPECT_EQ(bypass_list({"9.9.9.9", "203.0.113.7"}, {"10.0.0.5"}),
            (std::vector<std::string>{"10.0.0.5", "203.0.113.7", "9.9.9.9"}));
  EXPECT_EQ(bypass_list({"203.0.113.7", "1.2.3.4"}, {"203.0.113.7", "100.64.0.1"}),
            (std::vector<std::string>{"1.2.3.4", "100.64.0.1", "203.0.113.7"}));
  EXPECT_TRUE(bypass_list({}, {}).empty());
}

TEST(ServiceHosts, ResolverAnswersCountIpv4OnlyAndUnknownNamesAreSkipped) {
  // The unknown name stands between two good ones, so a failed lookup must neither end the loop
  // nor drop what was found.
  const std::array<std::string_view, 3> hosts{"localhost", test::UNRESOLVABLE_HOST, "localhost"};
  const auto addresses = resolve_hosts_ipv4(hosts);
  EXPECT_TRUE(addresses.contains("127.0.0.1"));
  // An IPv6 address in text form has a colon, so this shows that none slipped in, such as ::1 for
  // localhost.
  for (const auto& a : addresses) EXPECT_EQ(a.find(':'), std::string::npos) << a;
}

#if NIMBRA_TEST_HOOKS
// Test runs point the service hosts at names of their own, so no test looks up the real service.
TEST(ServiceHosts, TestRunsResolveTheirOwnNames) {
  {
    // The stray commas make empty names at the start and in the middle, which must be passed over
    // like the unknown name. The block ends this setting before the next one takes the same
    // variable.
    const test::ScopedEnv hosts("NIMBRA_TEST_SERVICE_HOSTS", std::string(",localhost,,") + test::UNRESOLVABLE_HOST);
    EXPECT_EQ(resolve_service_hosts(), (std::set<std::string>{"127.0.0.1"}));
  }
  const test::ScopedEnv hosts("NIMBRA_TEST_SERVICE_HOSTS", test::UNRESOLVABLE_HOST);
  // When no name resolves, the answer is an empty set.
  EXPECT_TRUE(resolve_service_hosts().empty());
}

// A test program started without the setting (by hand, not by ctest) gives it itself
// (tests/support/local_service_hosts.cpp): the ctest entry service_hosts_default runs this case
// with the variable removed. Checked before any lookup, so a failure asks no nameserver either.
TEST(ServiceHosts, ATestProgramLooksUpOnlyThisMachine) {
  const char* hosts = std::getenv("NIMBRA_TEST_SERVICE_HOSTS");
  ASSERT_TRUE(hosts && *hosts) << "no service hosts of its own: a started stack would ask the nameserver";
  const auto addresses = resolve_service_hosts();
  // Without this the loop below would pass on an empty set, having checked nothing.
  EXPECT_FALSE(addresses.empty()) << hosts;
  // Any 127.x.x.x address is accepted, since a machine may map its own names elsewhere in that
  // range than 127.0.0.1.
  for (const auto& address : addresses) EXPECT_TRUE(address.starts_with("127.")) << address;
}
#endif

}  // namespace
}  // namespace nimbra
