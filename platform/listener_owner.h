// Who serves a TCP port on this machine's loopback. Any local program, of any user, may bind a
// port before our child does; whoever then answers on it gets what we send there. So a child's
// endpoint is trusted only once the system names the child (or a process of its own) as the
// listener's holder.
// - Windows: GetExtendedTcpTable with TCP_TABLE_OWNER_PID_LISTENER (IPv4 and IPv6).
// - Linux: the LISTEN rows of /proc/net/tcp and tcp6 give the socket's inode; the holder is a
//   process with "socket:[inode]" among the links in /proc/<pid>/fd.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nimbra::platform {

// The listeners that a connection to 127.0.0.1:port reaches. The system hands it to the most
// specific binding, so these are the listeners bound to 127.0.0.1 (also as the IPv4-mapped IPv6
// address) when there are any, else those bound to every address (0.0.0.0, or `::`, which takes
// IPv4 too unless the socket is IPv6-only: counted all the same). Empty: nothing listens.
// Each entry is the ID of a process that holds the listener, or none when the system does not
// tell: on Linux only processes whose descriptors this one may not read hold it (another user's,
// unless this process is root); under Wine a process outside Wine holds it.
// `likely_holder` is asked first: on Linux, finding any other holder means reading the
// descriptors of every process.
std::expected<std::vector<std::optional<std::uint32_t>>, std::string> loopback_listener_owners(
    std::uint16_t port, std::uint32_t likely_holder);

// True when the process `pid` is the child `child` or one of the child's own processes: on POSIX
// a member of the process group that the child leads (every child started with
// `end_with_program` leads one, platform/process_lifetime.h); on Windows a process in the
// program's job, which every such child and its descendants join. Asked only while `child` has
// not been reaped, so its ID names no one else.
bool belongs_to_child(std::uint32_t pid, std::uint32_t child);

// False where the system lists listeners but never names a holder: Wine, whose table gives every
// listener the process ID 0. There an unnamed holder cannot be told from the engine, and only a
// named stranger is refused. True on Linux and on Windows itself.
bool listener_holders_are_named();

}  // namespace nimbra::platform
