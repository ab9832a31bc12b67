// What a Wintun start changed and a stop must give back.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace nimbra {

struct WintunRoutes {
  std::string adapter_name;
  std::uint32_t adapter_if_index = 0;
  std::string gateway;                 // next hop of the system's default route
  std::uint32_t gateway_if_index = 0;
  std::vector<std::string> bypass_ips; // dotted IPv4, unique, ascending by byte-wise comparison

  bool operator==(const WintunRoutes&) const = default;
};

}  // namespace nimbra
