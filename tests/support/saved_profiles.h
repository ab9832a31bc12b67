// Two profiles of very different lengths, saved in turn by the killed-save test (Linux: a forked
// child; Windows: tests/children/profile_saver.cpp). A file cut short or mixed decodes to neither.
#pragma once
#include <string>

#include "core/records.h"

namespace nimbra::test {

inline LaunchConfig longer_profile() {
  LaunchConfig longer;
  longer.dnsServers.assign(200, "203.0.113.250");
  longer.roomId = std::string(3000, '7');
  return longer;
}

inline LaunchConfig shorter_profile() {
  LaunchConfig shorter;
  shorter.useWintunTunnel = false;
  return shorter;
}

}  // namespace nimbra::test
