// Two profiles of very different lengths, saved in turn by the killed-save test (Linux: a forked
// child; Windows: tests/children/profile_saver.cpp). A file cut short or mixed decodes to neither.
#pragma once
#include <string>

#include "core/records.h"

namespace nimbra::test {

inline LaunchConfig longer_profile() {
  LaunchConfig longer;
  // As long as a profile may be: every list and text at its bound.
  longer.dnsServers.assign(MAX_DNS_SERVERS, "203.0.113.250");
  longer.roomId = std::string(MAX_LAUNCH_TEXT_BYTES, '7');
  longer.keyHex = std::string(MAX_LAUNCH_TEXT_BYTES, 'a');
  longer.tunLogLevel = std::string(MAX_LAUNCH_TEXT_BYTES, 'd');
  return longer;
}

inline LaunchConfig shorter_profile() {
  LaunchConfig shorter;
  shorter.useWintunTunnel = false;
  return shorter;
}

}  // namespace nimbra::test
