#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/interface_traffic.h"

namespace nimbra::platform {
namespace {

// One line of /proc/net/dev: "  NAME: rx_bytes rx_packets ... (8 receive fields) tx_bytes ...".
// Names never contain ':' or blanks, so the first ':' ends the name.
bool parse_line(const std::string& line, const std::string& name, InterfaceTraffic& out) {
  const auto colon = line.find(':');
  if (colon == std::string::npos) return false;
  const auto begin = line.find_first_not_of(' ');
  if (begin >= colon || line.compare(begin, colon - begin, name) != 0) return false;
  std::istringstream fields(line.substr(colon + 1));
  std::uint64_t values[9];
  for (auto& v : values)
    if (!(fields >> v)) return false;
  out.received_bytes = values[0];
  out.sent_bytes = values[8];
  return true;
}

}  // namespace

std::expected<InterfaceTraffic, std::string> interface_traffic(std::uint32_t if_index) {
  const std::string prefix = "interface " + std::to_string(if_index) + ": ";
  char name_buffer[IF_NAMESIZE] = {};
  if (::if_indextoname(if_index, name_buffer) == nullptr) {
    const int code = errno;
    return std::unexpected(prefix + std::strerror(code) + " (os error " + std::to_string(code) + ")");
  }
  const std::string name = name_buffer;
  // /proc/net/dev speaks for this process's network namespace, as the index does.
  std::ifstream dev("/proc/net/dev");
  if (!dev) return std::unexpected(prefix + "cannot open /proc/net/dev");
  std::string line;
  InterfaceTraffic traffic;
  while (std::getline(dev, line))
    if (parse_line(line, name, traffic)) return traffic;
  return std::unexpected(prefix + "no counters for " + name + " in /proc/net/dev");
}

}  // namespace nimbra::platform
