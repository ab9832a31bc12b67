// Shared helpers of the test binaries.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbra::test {

// The folder that holds the running test binary (bin/); stand-ins live in bin/fakes/.
std::filesystem::path bin_dir();

// A host name that fails to resolve without a query leaving this machine: its first label is 64
// characters, one more than a DNS name may carry, so the resolver refuses it before asking any server
// (a plain unknown name such as "name.invalid" is sent to the configured nameserver first).
inline constexpr const char* UNRESOLVABLE_HOST =
    "nimbra-test-unresolvable-because-this-label-is-too-long-for-dns0.invalid";
static_assert(std::char_traits<char>::length(UNRESOLVABLE_HOST) - std::char_traits<char>::length(".invalid") == 64);

// True when the Windows build runs under Wine, which models some system services only in part
// (tests say what they expect there); always false on Linux.
bool under_wine();

#ifdef _WIN32
// Under Wine: the Unix path of a Windows path (empty when it cannot be told), and a Unix program
// started by its absolute Unix path and waited for to its end; the error tells a failed start, a
// status other than 0 (with the program's output) or a program still running after a minute.
// Wine's own facts (owners, modes) are set this way (tests/support/unix_under_wine_win32.cpp).
std::string unix_path_under_wine(const std::filesystem::path& path);
std::expected<void, std::string> run_unix_under_wine(const std::vector<std::string>& argv);
#endif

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
