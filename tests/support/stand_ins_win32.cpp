/*
 * Puts programs in a system tool's place or takes them away, at the path
 * platform::system_tool_path gives, and reports failures as text.
 */
#ifdef _WIN32
#include <chrono>
#include <thread>

#include "platform/system_tools.h"
#include "tests/support/children.h"

namespace nimbra::test {

std::string install_system_stand_in(const std::string& name) {
  return install_system_tool(name, bin_dir() / "fakes" / (name + ".exe"));
}

std::string install_system_tool(const std::string& name, const std::filesystem::path& source) {
  auto target = platform::system_tool_path(name);
  if (!target) return target.error();
  const std::string wanted = read_file(source);
  if (wanted.empty()) return "no stand-in at " + source.string();
  std::error_code ec;
  std::filesystem::create_directories(target->parent_path(), ec);
  // Compares afresh each round, as another process may have installed the same bytes meanwhile; 50
  // pauses of 100 ms allow about 5 s.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (read_file(*target) == wanted) return {};
    // The process id separates concurrent installers, and the target's own folder keeps the rename
    // on one volume.
    const auto fresh = target->parent_path() / (name + ".new-" + std::to_string(GetCurrentProcessId()) + ".exe");
    std::filesystem::copy_file(source, fresh, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::rename(fresh, *target, ec);
    if (!ec) return {};
    std::filesystem::remove(fresh, ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "cannot install " + name + " into " + target->string();
}

std::string remove_system_tool(const std::string& name) {
  auto target = platform::system_tool_path(name);
  if (!target) return target.error();
  std::error_code ec;
  // An already absent tool leaves ec clear, which counts as success.
  std::filesystem::remove(*target, ec);
  return ec ? ec.message() : std::string();
}

}  // namespace nimbra::test
#endif
