// Where test runs send the network snapshot's probes: local servers, never the public services.
// Only a build with the test hooks (NIMBRA_TEST_HOOKS=1; the release build turns them off)
// reads the override, from the environment variable NIMBRA_TEST_SNAPSHOT_TARGETS, a JSON object:
//   {"echoUrls": ["https://127.0.0.1:P/v4", ...], "pingHost": "127.0.0.1", "pingPort": P,
//    "certificateFile": "/path/cert.pem"}
// "certificateFile" is optional; when given, that certificate is the only one trusted for the
// echo requests (the local service's self-signed one), exactly as the probes' own tests pin it.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "probes/network_snapshot.h"

namespace nimbra {

inline constexpr const char* TEST_SNAPSHOT_TARGETS_VARIABLE = "NIMBRA_TEST_SNAPSHOT_TARGETS";

// The targets a value of the variable names, or why it cannot be read (test-hook builds only).
std::expected<SnapshotTargets, std::string> parse_test_snapshot_targets(std::string_view json_text);

// Nothing in a build without the test hooks or when the variable is unset or empty. A value that
// cannot be read gives targets that probe nothing, so a mistyped override never sends a test's
// probes to the public services.
std::optional<SnapshotTargets> test_snapshot_targets();

}  // namespace nimbra
