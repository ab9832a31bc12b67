// Writes a fresh simulated home network (see simnet::home_network) to the file named on the
// command line, or to the one NIMBRA_SIMNET names. Used to set up a demo of the program.
#include <cstdio>

#include "tests/fakes/simnet/simnet.h"

int main(int argc, char** argv) {
  std::filesystem::path file;
  if (argc > 1) {
    file = argv[1];
  } else {
    auto from_env = nimbra::simnet::state_path();
    if (!from_env) {
      std::fprintf(stderr, "simnet-init: %s\n", from_env.error().c_str());
      return 2;
    }
    file = *from_env;
  }
  if (auto saved = nimbra::simnet::save(file, nimbra::simnet::home_network()); !saved) {
    std::fprintf(stderr, "simnet-init: %s\n", saved.error().c_str());
    return 1;
  }
  return 0;
}
