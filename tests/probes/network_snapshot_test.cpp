/*
 * Checks the probes behind the network snapshot, a public address fetched over HTTPS and a ping
 * time, against servers on 127.0.0.1. The PublicAddressProbe tests share one echo service, started
 * and warmed up once, and judge a probe both by its answer and by the paths the service logged.
 * That log grows across the whole suite, so a test that uses it notes the length first and looks
 * only at what was added. The address text, ping and override parsing tests do without the
 * service.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "core/commands.h"
#include "platform/https.h"
#include "probes/network_snapshot.h"
#include "probes/snapshot_test_targets.h"
#include "tests/probes/echo_server.h"
#include "tests/support/children.h"
#include "tests/support/test_support.h"

namespace nimbra {
namespace {

TEST(IpAddressText, AcceptsDottedDecimalAndIpv6TextFormsOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"203.0.113.7", true},       {"0.0.0.0", true},        {"255.255.255.255", true},
      {"256.1.1.1", false},        {"1.2.3", false},         {"1.2.3.4.5", false},
      {"01.2.3.4", false},         {"1.2.3.4 ", false},      {"1..3.4", false},
      {"+1.2.3.4", false},         {"", false},              {"2001:db8::7", true},
      {"::", true},                {"::1", true},            {"1::", true},
      {"2001:DB8:0:0:8:800:200C:417A", true},                {"::ffff:192.0.2.128", true},
      {"1:2:3:4:5:6:1.2.3.4", true},                         {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7:8:9", false}, {"1:2:3:4:5:6:7", false}, {"1::2::3", false},
      {":1::2", false},            {"1:2:", false},          {"12345::1", false},
      {"g::1", false},             {"fe80::1%eth0", false},  {"[::1]", false},
      {"::ffff:1.2.3", false},     {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"<html>", false},           {"203.0.113.7\n", false},
  };
  // The quotes make a trailing space or an empty text visible in a failure.
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_ip_address_text(text), valid) << '"' << text << '"';
}

// A port on 127.0.0.1 where nothing listens.
std::string closed_port() {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The listener closes when the function returns, after
  // its number has been read, so a connection to that port is then refused.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  return std::to_string(listener.local_endpoint().port());
}

std::string refused_url() { return "https://127.0.0.1:" + closed_port() + "/v4"; }

// The service is shared because starting it is slow: it runs a child process that makes a key.
// Tests must not rely on an empty request log, since the warm-up and earlier tests have already
// written to it.
class PublicAddressProbe : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A failed start is only remembered here; SetUp reports its text in each test. The server
    // lives on the heap because it cannot be default-constructed or assigned, only moved into a
    // new object.
    auto started = test::EchoServer::start();
    if (started) server_ = new test::EchoServer(std::move(*started));
    else start_error_ = started.error();
    if (server_) warm_up();
  }
  // A process's first certificate check loads the system's trust store, which under Wine on a
  // busy machine alone takes longer than a request may. One untimed request pays for that, so
  // the cases below measure the probe, not the loading.
  static void warm_up() {
    // The 60 seconds replace the probe's own short limit. The outcome is ignored, as a service
    // that does not work will fail the tests themselves.
    auto client = platform::make_https_client({std::chrono::seconds(60), server_->certificate()});
    if (client) (void)client->get(server_->url("/v4"));
  }
  static void TearDownTestSuite() {
    // The destructor removes the service's folder, which ends the child process. After a failed
    // start the pointer is null and delete does nothing.
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so the tests can use server_ without
  // checking it.
  void SetUp() override { ASSERT_NE(server_, nullptr) << start_error_; }

  static inline test::EchoServer* server_ = nullptr;
  static inline std::string start_error_;
};

// Each case names the endpoints in order; the answer and the requests that reached the service
// show which endpoints were asked and that a good answer stops the search.
TEST_F(PublicAddressProbe, AsksEndpointsInOrderUntilOneAnswersWithAnAddress) {
  struct Case {
    std::vector<std::string> paths;  // "refused" stands for a port where nothing listens
    std::optional<std::string> ip;
    std::vector<std::string> reached;
  };
  // In the second row /garbage answers without an address, /v4 gives one, and /v6 must not be
  // asked, so two paths are logged. A refused port leaves no log line. For /redirect the single
  // line shows that no further request to this service followed.
  const std::vector<Case> cases = {
      {{"/v4", "/v6", "/garbage"}, "203.0.113.7", {"/v4"}},
      {{"/garbage", "/v4", "/v6"}, "203.0.113.7", {"/garbage", "/v4"}},
      {{"/unavailable", "/v6"}, "2001:db8::7", {"/unavailable", "/v6"}},
      {{"/slow", "/v4"}, "203.0.113.7", {"/slow", "/v4"}},
      {{"refused", "/v6"}, "2001:db8::7", {"/v6"}},
      {{"/redirect"}, std::nullopt, {"/redirect"}},
      {{"/large", "/v4"}, "203.0.113.7", {"/large", "/v4"}},
      {{"/garbage", "/unavailable", "/slow"}, std::nullopt, {"/garbage", "/unavailable", "/slow"}},
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> urls;
    for (const auto& p : c.paths) urls.push_back(p == "refused" ? refused_url() : server_->url(p));
    const auto before = server_->requested_paths().size();
    EXPECT_EQ(probe_public_address(urls, ECHO_REQUEST_TIMEOUT, server_->certificate()), c.ip) << testing::PrintToString(c.paths);
    const auto all = server_->requested_paths();
    // Drops the lines logged before this case. With one earlier line and a case that asks /v4, the
    // log has two lines and the slice holds the last. Comparing whole lists also catches a wrong
    // order or an extra request.
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.reached)
        << testing::PrintToString(c.paths);
  }
}

// One time limit covers the whole request. A service that never answers stalls the handshake; one
// that answers a byte a second keeps every single step alive, so limits per step (resolve,
// connect, send, receive) would let it run for the whole answer, and at best for their sum.
TEST_F(PublicAddressProbe, AStalledEndpointEndsAtTheRequestTimeLimit) {
  using namespace std::chrono;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"accepts and never answers", server_->silent_url()},
      {"answers a byte a second", server_->url("/trickle")},
  };
  for (const auto& [what, url] : cases) {
    const auto started = steady_clock::now();
    EXPECT_EQ(probe_public_address({url}, ECHO_REQUEST_TIMEOUT, server_->certificate()), std::nullopt) << what;
    const auto took = duration_cast<milliseconds>(steady_clock::now() - started);
    // An endpoint that failed at once would also give no address, so the lower bound proves that
    // the time limit ended the request. The 100 ms allow for timer inaccuracy.
    EXPECT_GE(took, ECHO_REQUEST_TIMEOUT - milliseconds(100)) << what << ": the service did not stall";
    // This bound is a fixed figure, so raising ECHO_REQUEST_TIMEOUT towards 3 seconds means
    // raising it too.
    EXPECT_LT(took, milliseconds(3000)) << what << ": the request outlived its time limit";
    std::cout << "[ figure ] " << what << ": the request ended after " << took.count() << " ms\n";
  }
}

TEST_F(PublicAddressProbe, RefusesAServerTheTrustStoreDoesNotKnow) {
  // Without the pinned test certificate the system's trust store decides, and it does not know
  // the service's self-signed certificate: no request may be made.
  const auto before = server_->requested_paths().size();
  EXPECT_EQ(probe_public_address({server_->url("/v4")}, ECHO_REQUEST_TIMEOUT), std::nullopt);
  // No address alone would not show why the probe failed; an unchanged log shows that it ended
  // before any request was served.
  EXPECT_EQ(server_->requested_paths().size(), before);
}

TEST_F(PublicAddressProbe, ABodyIsTakenUpToTheLimitAndRefusedPastIt) {
  // Uses the client directly because the probe turns each failure into nullopt, which would hide
  // the reason checked below.
  auto client = platform::make_https_client({std::chrono::seconds(60), server_->certificate()});
  ASSERT_TRUE(client) << client.error();
  const std::string limit = std::to_string(platform::MAX_HTTPS_BODY_BYTES);
  const auto at_limit = client->get(server_->url("/sized/" + limit));
  ASSERT_TRUE(at_limit) << "a body of exactly " << limit << " bytes: " << at_limit.error();
  EXPECT_EQ(at_limit->body.size(), platform::MAX_HTTPS_BODY_BYTES);
  EXPECT_TRUE(at_limit->body.starts_with("203.0.113.12 "));
  // One byte past the limit tests the exact edge. Both elements must be std::string, or the list's
  // type could not be deduced.
  for (const std::string path : {"/sized/" + std::to_string(platform::MAX_HTTPS_BODY_BYTES + 1), std::string("/large")}) {
    const auto answer = client->get(server_->url(path));
    ASSERT_FALSE(answer) << path << ": a body of " << answer->body.size() << " bytes was taken";
    // The exact text tells a refusal for length from a timeout or a broken connection, which would
    // also give an error.
    EXPECT_EQ(answer.error(), platform::body_too_long_text()) << path;
  }
}

void set_environment(const char* name, const char* value) {
#ifdef _WIN32
  // An empty value removes the variable here, while setenv below leaves it set but empty.
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

TEST_F(PublicAddressProbe, ProxySettingsOfTheEnvironmentAreIgnored) {
  // Nothing listens at this proxy, so a client that obeyed any of these variables could not reach
  // the service and would return no address.
  const std::string dead_proxy = "http://127.0.0.1:" + closed_port();
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) set_environment(name, dead_proxy.c_str());
  const auto ip = probe_public_address({server_->url("/v4")}, ECHO_REQUEST_TIMEOUT, server_->certificate());
  // Emptied before the result is checked, so the dead proxy does not stay in this process for
  // later tests.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) set_environment(name, "");
  EXPECT_EQ(ip, "203.0.113.7");
}

TEST(PingProbe, TimesAHandshakeWithAListenerAndGivesNothingForAClosedPort) {
  asio::io_context io;
  // Nobody accepts or runs io: the system completes handshakes for a listening socket by itself,
  // and that is all the ping needs.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();

  // A handshake on the loopback takes well under a millisecond: the figure must still be 1 or more.
  const auto ms = probe_ping("127.0.0.1", port, PING_CONNECT_TIMEOUT);
  ASSERT_TRUE(ms.has_value());
  EXPECT_GE(*ms, 1u);
  EXPECT_TRUE(probe_ping("localhost", port, PING_CONNECT_TIMEOUT).has_value()) << "a host name is resolved first";

  // Closing the listener keeps the port number but ends the listening, so the same call that
  // succeeded above must now give nothing.
  listener.close();
  EXPECT_EQ(probe_ping("127.0.0.1", port, PING_CONNECT_TIMEOUT), std::nullopt);
  EXPECT_EQ(probe_ping(test::UNRESOLVABLE_HOST, port, PING_CONNECT_TIMEOUT), std::nullopt);
}

TEST_F(PublicAddressProbe, SnapshotCombinesBothProbesAndNullsWhatFailed) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();

  // The first endpoint gives no address, so the snapshot also has to pass on to the second.
  SnapshotTargets good{{server_->url("/garbage"), server_->url("/v4")}, "127.0.0.1", port, server_->certificate()};
  const auto snapshot = network_snapshot_with(good);
  EXPECT_EQ(snapshot.ip, "203.0.113.7");
  EXPECT_TRUE(snapshot.pingMs.has_value());

  listener.close();
  SnapshotTargets dead{{refused_url(), server_->url("/unavailable")}, "127.0.0.1", port, server_->certificate()};
  // Compared as exact text: both keys stay present with null, in this order, rather than being
  // left out.
  EXPECT_EQ(dump_json(to_json(network_snapshot_with(dead))), R"({"ip":null,"pingMs":null})");
}

// The override that test runs set: the command's own snapshot goes to the local servers it
// names; a value that cannot be read probes nothing at all rather than the public services.
TEST_F(PublicAddressProbe, TheTestOverrideSendsTheCommandsProbesToLocalServers) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  // The outer list becomes a JSON object because each element is a pair that starts with a text.
  // The two URLs are plain texts, not pairs, so they stay an array.
  Json value = {{"echoUrls", {server_->url("/garbage"), server_->url("/v6")}},
                {"pingHost", "127.0.0.1"},
                {"pingPort", port},
                {"certificateFile", server_->certificate().string()}};
  {
    test::ScopedEnv override(TEST_SNAPSHOT_TARGETS_VARIABLE, value.dump());
    const auto snapshot = network_snapshot();
    // Only /v6 of the local service gives this address, so it shows that network_snapshot() took
    // its targets from the variable.
    EXPECT_EQ(snapshot.ip, "2001:db8::7");
    EXPECT_TRUE(snapshot.pingMs.has_value());
  }
  const auto before = server_->requested_paths().size();
  {
    // The closing brace is left out on purpose. The URL itself works, so a reader that used the
    // part it understood would leave a line in the request log.
    test::ScopedEnv override(TEST_SNAPSHOT_TARGETS_VARIABLE, "{\"echoUrls\": [\"" + server_->url("/v4") + "\"]");
    EXPECT_EQ(dump_json(to_json(network_snapshot())), R"({"ip":null,"pingMs":null})");
  }
  EXPECT_EQ(server_->requested_paths().size(), before);
}

TEST(SnapshotTestTargets, ReadsTheOverrideStrictly) {
  // 65535 is the highest port and must pass; 65536 is refused below.
  auto full = parse_test_snapshot_targets(
      R"({"echoUrls":["https://127.0.0.1:9/a","https://127.0.0.1:9/b"],"pingHost":"127.0.0.1","pingPort":65535,"certificateFile":"c.pem"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->echo_urls, (std::vector<std::string>{"https://127.0.0.1:9/a", "https://127.0.0.1:9/b"}));
  EXPECT_EQ(full->ping_host, "127.0.0.1");
  EXPECT_EQ(full->ping_port, 65535);
  EXPECT_EQ(full->pinned_certificate_file, std::filesystem::path("c.pem"));
  // The certificate may be absent, which gives an empty path. An empty text is refused below
  // instead of being read as absent.
  auto plain = parse_test_snapshot_targets(R"({"echoUrls":[],"pingHost":"127.0.0.1","pingPort":1})");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->pinned_certificate_file.empty());

  // Each JSON object here has one fault, so the message must name that one. Cut to 16 bits, 65536
  // would become 0 and -1 would become 65535. The last row has all required keys, so only the
  // misspelt extra one can be the cause.
  const struct {
    const char* value;
    const char* error;
  } bad[] = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"echoUrls":"https://x","pingHost":"h","pingPort":1})", "`echoUrls` must be a list of texts"},
      {R"({"echoUrls":[1],"pingHost":"h","pingPort":1})", "`echoUrls` must be a list of texts"},
      {R"({"echoUrls":[],"pingPort":1})", "`pingHost` must be a text"},
      {R"({"echoUrls":[],"pingHost":"h","pingPort":65536})", "`pingPort` must be a port number"},
      {R"({"echoUrls":[],"pingHost":"h","pingPort":-1})", "`pingPort` must be a port number"},
      {R"({"echoUrls":[],"pingHost":"h","pingPort":1,"certificateFile":""})", "`certificateFile` must be a path"},
      {R"({"echoUrls":[],"pingHost":"h","pingPort":1,"pingHots":"x"})", "unknown key `pingHots`"},
  };
  for (const auto& c : bad) {
    auto parsed = parse_test_snapshot_targets(c.value);
    ASSERT_FALSE(parsed) << c.value;
    // The message starts with the variable's name, so whoever set it can see where the bad value
    // came from.
    EXPECT_EQ(parsed.error(), std::string("NIMBRA_TEST_SNAPSHOT_TARGETS: ") + c.error) << c.value;
  }
}

}  // namespace
}  // namespace nimbra
