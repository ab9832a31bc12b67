// The one list of variables that test runs hand on to children. Release builds hand on none.
#include "platform/child_environment.h"

namespace nimbra::platform {
namespace {

// Only in builds with the hooks: a release program must not even name them (scripts/package).
#if NIMBRA_TEST_HOOKS
struct PassThrough {
  std::string_view name;
  bool prefix;  // true: every name that begins with `name`
};

// The stand-ins' switches and simulated network (NIMBRA_SIMNET, NIMBRA_FAKE_*), the test child's
// and the tests' own settings (NIMBRA_TEST_*), and where sanitized children write their reports.
constexpr PassThrough TEST_PASS_THROUGH[] = {
    {"NIMBRA_SIMNET", false}, {"NIMBRA_FAKE_", true},   {"NIMBRA_TEST_", true},   {"ASAN_OPTIONS", false},
    {"UBSAN_OPTIONS", false}, {"LSAN_OPTIONS", false}, {"TSAN_OPTIONS", false},
};
#endif

}  // namespace

bool passes_to_children_in_tests(std::string_view name) {
#if NIMBRA_TEST_HOOKS
  for (const auto& entry : TEST_PASS_THROUGH)
    if (entry.prefix ? name.starts_with(entry.name) && name.size() > entry.name.size() : name == entry.name)
      return true;
#else
  (void)name;
#endif
  return false;
}

}  // namespace nimbra::platform
