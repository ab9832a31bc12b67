// powershell stand-in: runs the product's scripts against the simulated network named by NIMBRA_SIMNET.
#include <string>
#include <vector>

#include "tests/fakes/common/fake_io.h"
#include "tests/fakes/powershell/ps_scripts.h"
#include "tests/fakes/simnet/simnet.h"

// Answers one call made with a fixed argument list. The script, as the last argument, goes to
// run_script together with the state file's path, and its texts and exit code are passed on
// unchanged. A wrong argument or an unavailable state path ends with code 1 before any script
// runs.
int main(int argc, char** argv) {
  using namespace nimbra::fakes;
  binary_std_streams();
  const auto args = utf8_arguments(argc, argv);
  const std::vector<std::string> expected = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden",
                                             "-Command"};
  // The size test comes first because std::equal reads as many arguments as expected holds.
  if (args.size() != expected.size() + 1 || !std::equal(expected.begin(), expected.end(), args.begin())) {
    std::string got;
    for (const auto& a : args) got += " [" + a + "]";
    write_err("fake powershell: expected -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -Command SCRIPT, got" +
              got + "\r\n");
    return 1;
  }
  const auto state_file = nimbra::simnet::state_path();
  if (!state_file) {
    write_err("fake powershell: " + state_file.error() + "\r\n");
    return 1;
  }
  const auto result = run_script(*state_file, args.back());
  write_out(result.out);
  write_err(result.err);
  return static_cast<int>(result.exit_code);
}
