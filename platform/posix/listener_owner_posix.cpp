#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/listener_owner.h"

namespace nimbra::platform {
namespace {

constexpr std::string_view kListenState = "0A";

enum class Binding { loopback, any, other };

// The inode links a row of the kernel's table to a descriptor of a process; the holder stays empty
// until a process with that inode is found.
struct Listener {
  std::uint64_t inode = 0;
  std::optional<std::uint32_t> holder;
};

// The whole text must be one hex number that fits 32 bits: "1F90" gives 8080, while empty text or
// a trailing character gives none.
std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel prints each 32-bit word of the address as the number the word's bytes make in this
// machine's order, so copying the number back into memory restores the address bytes.
std::optional<Binding> binding_of(std::string_view hex_address) {
  const std::size_t words = hex_address.size() / 8;
  // Eight digits are an IPv4 address and 32 an IPv6 one; any other length is refused, which also
  // keeps the copies below inside the 16 bytes.
  if ((words != 1 && words != 4) || hex_address.size() % 8) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = parse_hex32(hex_address.substr(i * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(bytes.data() + i * 4, &*word, 4);
  }
  // IPv6 `::ffff:a.b.c.d` is the IPv4 address a.b.c.d; `::` is every address.
  const unsigned char* v4 = bytes.data();
  if (words == 4) {
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr unsigned char zero[16] = {};
    if (std::memcmp(bytes.data(), zero, 16) == 0) return Binding::any;
    if (std::memcmp(bytes.data(), mapped, 12) != 0) return Binding::other;
    v4 = bytes.data() + 12;
  }
  static constexpr unsigned char loopback[4] = {127, 0, 0, 1};
  static constexpr unsigned char any[4] = {0, 0, 0, 0};
  if (std::memcmp(v4, loopback, 4) == 0) return Binding::loopback;
  if (std::memcmp(v4, any, 4) == 0) return Binding::any;
  return Binding::other;
}

// Adds the inodes of the listeners on `port` in one of the kernel's tables, by binding.
// A missing table (IPv6 turned off) adds nothing.
std::expected<void, std::string> read_table(const char* file, std::uint16_t port, std::vector<std::uint64_t>& loopback,
                                            std::vector<std::uint64_t>& any, bool required) {
  std::ifstream in(file);
  if (!in) {
    if (!required) return {};
    return std::unexpected(std::string("cannot read ") + file);
  }
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode_text;
    // The two queue sizes are joined by a colon, as are the timer's two values, so the inode is
    // the tenth field. Rows too short to have one are skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode_text))
      continue;
    if (state != kListenState) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    const auto local_port = parse_hex32(std::string_view(local).substr(colon + 1));
    if (!local_port || *local_port != port) continue;
    const auto binding = binding_of(std::string_view(local).substr(0, colon));
    std::uint64_t inode = 0;
    if (std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), inode).ec != std::errc{}) continue;
    // An address that is other or unreadable equals neither value, so its listener is left out.
    if (binding == Binding::loopback) loopback.push_back(inode);
    if (binding == Binding::any) any.push_back(inode);
  }
  return {};
}

// Notes `pid` as the holder of each listener not yet placed whose socket it holds open.
// A process whose descriptors cannot be read (another user's, or gone) is passed over.
void look_at(std::uint32_t pid, std::vector<Listener>& listeners) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::array<char, 64> target{};
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // readlinkat adds no terminating zero, so the text is bounded by the length it returns.
    const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target.data(), target.size() - 1);
    if (n <= 0) continue;
    const std::string_view link(target.data(), static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    std::uint64_t inode = 0;
    // In "socket:[4711]" the digits start after the 8 characters of the prefix and stop before the
    // bracket.
    if (std::from_chars(link.data() + 8, link.data() + link.size() - 1, inode).ec != std::errc{}) continue;
    // When several processes share a socket, the first one looked at stays its holder.
    for (auto& l : listeners)
      if (!l.holder && l.inode == inode) l.holder = pid;
  }
  ::closedir(dir);
}

bool all_placed(const std::vector<Listener>& listeners) {
  for (const auto& l : listeners)
    if (!l.holder) return false;
  return true;
}

void find_holders(std::vector<Listener>& listeners, std::uint32_t likely_holder) {
  // Zero means the caller has no guess. If the guess holds every listener, the walk through /proc
  // is skipped.
  if (likely_holder) look_at(likely_holder, listeners);
  if (all_placed(listeners)) return;
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (const dirent* entry = ::readdir(proc)) {
    std::uint32_t pid = 0;
    const std::string_view name(entry->d_name);
    // Entries of /proc that do not start with a number are not processes, and the likely holder
    // has already been looked at.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{} || pid == likely_holder) continue;
    look_at(pid, listeners);
    if (all_placed(listeners)) break;
  }
  ::closedir(proc);
}

}  // namespace

// An empty result means that no listener was found, whereas an empty entry means a listener whose
// holder is unknown.
std::expected<std::vector<std::optional<std::uint32_t>>, std::string> loopback_listener_owners(
    std::uint16_t port, std::uint32_t likely_holder) {
  std::vector<std::uint64_t> loopback, any;
  if (auto v4 = read_table("/proc/net/tcp", port, loopback, any, true); !v4) return std::unexpected(v4.error());
  if (auto v6 = read_table("/proc/net/tcp6", port, loopback, any, false); !v6) return std::unexpected(v6.error());

  std::vector<Listener> listeners;
  for (auto inode : loopback.empty() ? any : loopback) listeners.push_back({inode, std::nullopt});
  if (!listeners.empty()) find_holders(listeners, likely_holder);

  std::vector<std::optional<std::uint32_t>> owners;
  for (const auto& l : listeners) owners.push_back(l.holder);
  return owners;
}

bool belongs_to_child(std::uint32_t pid, std::uint32_t child) {
  // Zero is turned away first because getpgid(0) would answer for the calling process.
  if (pid == 0 || child == 0) return false;
  if (pid == child) return true;
  // A descendant that stayed in the child's group matches, because a group's number is its
  // leader's process ID. A failed query gives -1 and so no match.
  const pid_t group = ::getpgid(static_cast<pid_t>(pid));
  return group > 0 && static_cast<std::uint32_t>(group) == child;
}

bool listener_holders_are_named() { return true; }

}  // namespace nimbra::platform
