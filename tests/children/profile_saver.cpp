// Usage: profile-saver FOLDER. Saves the two test profiles (tests/support/saved_profiles.h) in
// turn into FOLDER as the program saves its profile, without end; prints "saving" once the first
// save is done. A save that fails ends it with exit code 3. Tests kill it in the middle of a save.
#include <cstdio>
#include <filesystem>

#include "probes/profile_store.h"
#include "tests/support/saved_profiles.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: profile-saver FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  nimbra::AppHandle app;
  app.app_config_dir = [folder]() -> std::expected<std::filesystem::path, std::string> { return folder; };
  const auto longer = nimbra::test::longer_profile();
  const auto shorter = nimbra::test::shorter_profile();
  for (unsigned i = 0;; ++i) {
    if (!nimbra::save_profile(app, i % 2 ? shorter : longer)) return 3;
    if (i == 0) {
      std::printf("saving\n");
      std::fflush(stdout);
    }
  }
}
