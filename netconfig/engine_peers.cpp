// The engine's TCP peers from netstat, run through the process service like every other child.
#include "netconfig/bypass_routes.h"
#include "platform/process.h"
#include "platform/system_tools.h"

namespace nimbra {

std::set<std::string> engine_tcp_peers(std::uint32_t engine_pid) {
  // A netstat that is missing or cannot start only means no engine bypass routes; its exit code
  // says nothing we use, so only its output is read.
  const auto netstat = platform::system_tool_path("netstat");
  if (!netstat) return {};
  platform::LaunchRequest launch{*netstat, {"-ano", "-p", "tcp"}, std::nullopt, platform::ChildStdin::empty};
  const auto output = platform::run_to_end(launch);
  if (!output) return {};
  return parse_engine_tcp_peers(output->stdout_bytes, engine_pid);
}

}  // namespace nimbra
