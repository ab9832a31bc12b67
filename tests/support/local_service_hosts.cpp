// Every test program resolves the service hosts to this machine, however it is started: ctest sets
// NIMBRA_TEST_SERVICE_HOSTS (cmake/test_environment.cmake), but a program started by hand, from an
// IDE or by a test script would otherwise look up the real service through the nameserver whenever
// a test starts a stack. A value the caller set is kept. The programs and scripts these tests start
// inherit the setting. Compiled into each test program, like skip_log.cpp.
#include <cstdlib>

namespace {

constexpr const char* kServiceHostsVariable = "NIMBRA_TEST_SERVICE_HOSTS";

// Before main(), so before any test or thread of the program runs.
const bool service_hosts_defaulted = [] {
  if (const char* set = std::getenv(kServiceHostsVariable); set && *set) return false;
#ifdef _WIN32
  _putenv_s(kServiceHostsVariable, "localhost");
#else
  setenv(kServiceHostsVariable, "localhost", 1);
#endif
  return true;
}();

}  // namespace
