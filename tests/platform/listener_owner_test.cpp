// Who holds a listener on the loopback: real listeners of this process and of real children.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <sstream>

#include "platform/listener_owner.h"
#include "platform/process.h"
#include "platform/process_lifetime.h"
#include "tests/support/children.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#ifndef _WIN32
#include <net/if.h>
#endif

namespace nimbra::platform {
namespace {

using asio::ip::tcp;
using Owners = std::vector<std::optional<std::uint32_t>>;

tcp::acceptor listen_on(asio::io_context& io, const std::string& address, std::uint16_t port = 0) {
  const tcp::endpoint at(asio::ip::make_address(address), port);
  tcp::acceptor acceptor(io);
  acceptor.open(at.protocol());
  acceptor.bind(at);
  acceptor.listen();
  return acceptor;
}

// The holder as the system names it: Wine lists every listener but names no holder (owner 0,
// even for the asking process's own socket).
std::optional<std::uint32_t> named(std::uint32_t pid) {
  if (test::under_wine()) return std::nullopt;
  return pid;
}

Owners owners_of(std::uint16_t port, std::uint32_t likely_holder = 0) {
  auto owners = loopback_listener_owners(port, likely_holder);
  EXPECT_TRUE(owners) << owners.error();
  return owners ? *owners : Owners{{}};
}

std::string read_line(PipeReader& pipe) {
  std::string line;
  char c = 0;
  while (line.size() < 200) {
    auto n = pipe.read({&c, 1});
    if (!n || *n == 0 || c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

// Reads lines until each of the words has been seen; the number after each.
std::map<std::string, std::uint32_t> numbers_after(PipeReader& pipe, const std::vector<std::string>& words) {
  std::map<std::string, std::uint32_t> found;
  while (found.size() < words.size()) {
    const std::string line = read_line(pipe);
    if (line.empty()) break;
    std::istringstream in(line);
    std::string word;
    std::uint32_t n = 0;
    if (in >> word >> n) found[word] = n;
  }
  return found;
}

// A listener of this process on a binding that a connection to 127.0.0.1 reaches; the holder is
// found whether or not it is the process asked first.
void expect_this_process_named_for_a_listener_on(const char* address) {
  SCOPED_TRACE(address);
  const std::uint32_t self = current_process_id();
  asio::io_context io;
  auto listener = listen_on(io, address);
  const auto port = listener.local_endpoint().port();
  EXPECT_EQ(owners_of(port, self), Owners{named(self)});
  EXPECT_EQ(owners_of(port), Owners{named(self)});
  EXPECT_TRUE(belongs_to_child(self, self));
}

TEST(ListenerOwner, NamesThisProcessForItsLoopbackListener) {
  expect_this_process_named_for_a_listener_on("127.0.0.1");
}

// The cases of ListenerOwnerOnEveryAddress bind every address of the machine, which would open
// their ports to the network for a moment. ctest runs them in a network namespace of their own
// whose only interface is the loopback (cmake/in-own-network, the entry
// listener_owner_every_address), and leaves them out of the program's other run. Started by hand
// where another network is in reach, they skip.
class ListenerOwnerOnEveryAddress : public testing::Test {
 protected:
  void SetUp() override {
    if (!only_the_loopback_in_reach())
      GTEST_SKIP() << "binds every address: run it where the loopback is the only network (cmake/in-own-network)";
  }

  static bool only_the_loopback_in_reach() {
#ifdef _WIN32
    // Wine's sockets are made by its wineserver, in whatever namespace that runs, which a Windows
    // program cannot see: the wrapper that started the server inside one says so.
    const char* said = std::getenv("NIMBRA_TEST_OWN_NETWORK");
    return said && std::string_view(said) == "1";
#else
    std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> interfaces(if_nameindex(), &if_freenameindex);
    if (!interfaces) return false;
    for (const struct if_nameindex* i = interfaces.get(); i->if_index != 0; ++i)
      if (std::string_view(i->if_name) != "lo") return false;
    return true;
#endif
  }
};

TEST_F(ListenerOwnerOnEveryAddress, NamesThisProcessForItsListenerOnEachWildcardBinding) {
  for (const char* address : {"0.0.0.0", "::"}) expect_this_process_named_for_a_listener_on(address);
}

TEST(ListenerOwner, NothingListensOnAClosedPortOrOnlyOnAnotherAddress) {
  asio::io_context io;
  std::uint16_t port = 0;
  {
    auto closed = listen_on(io, "127.0.0.1");
    port = closed.local_endpoint().port();
  }
  EXPECT_EQ(owners_of(port), Owners{});
#ifndef _WIN32
  // The whole of 127.0.0.0/8 is this machine's on Linux, but a connection to 127.0.0.1 never
  // reaches a listener bound to 127.0.0.2.
  auto elsewhere = listen_on(io, "127.0.0.2");
  EXPECT_EQ(owners_of(elsewhere.local_endpoint().port()), Owners{});
#endif
}

#ifndef _WIN32
// Connections go to the most specific binding: with 127.0.0.1 and every address both held (the
// sockets share the port on purpose), only the 127.0.0.1 listeners count.
TEST_F(ListenerOwnerOnEveryAddress, TheLoopbackBindingOutranksEveryAddress) {
  using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  asio::io_context io;
  tcp::acceptor any(io, tcp::v4()), first(io, tcp::v4()), second(io, tcp::v4());
  for (auto* socket : {&any, &first, &second}) socket->set_option(reuse_port(true));
  any.bind({asio::ip::make_address("0.0.0.0"), 0});
  const auto port = any.local_endpoint().port();
  any.listen();
  const std::uint32_t self = current_process_id();
  EXPECT_EQ(owners_of(port), Owners{self});

  for (auto* socket : {&first, &second}) {
    socket->bind({asio::ip::make_address("127.0.0.1"), port});
    socket->listen();
  }
  EXPECT_EQ(owners_of(port), (Owners{self, self}));
}
#endif

// A child started to end with the program, whose own child holds the listener: the holder is
// the grandchild, and it belongs to the child (Windows: through the program's job). A process
// started otherwise does not, nor does this program itself.
TEST(ListenerOwner, AListenerOfAChildsOwnProcessBelongsToThatChildAlone) {
  auto tied = spawn_process(LaunchRequest{test::test_child_path(), {"listening-grandchild", "60000"}, std::nullopt,
                                        ChildStdin::empty, /*end_with_program=*/true});
  ASSERT_TRUE(tied) << tied.error();
  auto loose = spawn_process(LaunchRequest{test::test_child_path(), {"listen", "60000"}, std::nullopt, ChildStdin::empty});
  ASSERT_TRUE(loose) << loose.error();
  auto seen = numbers_after(tied->stdout_pipe, {"grandchild", "listening"});
  const std::uint32_t grandchild = seen["grandchild"];
  const auto tied_port = static_cast<std::uint16_t>(seen["listening"]);
  const auto loose_port = static_cast<std::uint16_t>(numbers_after(loose->stdout_pipe, {"listening"})["listening"]);
  ASSERT_NE(grandchild, 0u);
  ASSERT_NE(tied_port, 0u);
  ASSERT_NE(loose_port, 0u);
  const std::uint32_t child = tied->process.pid();

  EXPECT_EQ(owners_of(tied_port, child), Owners{named(grandchild)});
  EXPECT_TRUE(belongs_to_child(grandchild, child));
  EXPECT_TRUE(belongs_to_child(child, child));

  EXPECT_EQ(owners_of(loose_port, child), Owners{named(loose->process.pid())});
  EXPECT_FALSE(belongs_to_child(loose->process.pid(), child));
  EXPECT_FALSE(belongs_to_child(current_process_id(), child));
#ifndef _WIN32
  // A process group is the one child's; Windows has one job for all the program's children.
  EXPECT_FALSE(belongs_to_child(grandchild, loose->process.pid()));
#endif

  EXPECT_TRUE(end_process_if_image(grandchild, *process_image_path(grandchild)));
  EXPECT_TRUE(tied->process.terminate());
  EXPECT_TRUE(loose->process.terminate());
  EXPECT_TRUE(tied->process.wait());
  EXPECT_TRUE(loose->process.wait());
}

}  // namespace
}  // namespace nimbra::platform
