// Shared helpers of the test binaries.
#pragma once
#include <filesystem>
#include <string>

namespace nimbra::test {

// The folder that holds the running test binary (bin/); stand-ins live in bin/fakes/.
std::filesystem::path bin_dir();

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace nimbra::test
