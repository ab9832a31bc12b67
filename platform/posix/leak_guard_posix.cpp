// Linux does no filtering: there is no Windows Filtering Platform, and this program never blocks
// any traffic on Linux. The guard only records that it is on, and only in a test run's simulated
// Windows network (NIMBRA_SIMNET, builds with test hooks), so that the start and stop tests see it
// switch on and off and can make its opening fail. Anywhere else opening and closing do nothing.
#include "platform/leak_guard.h"

#if NIMBRA_TEST_HOOKS
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/file_io.h"
#endif

namespace nimbra::platform {

struct LeakGuard::Session {
  std::filesystem::path record;  // the simulated network's file; empty: nothing was recorded
};

namespace {

#if NIMBRA_TEST_HOOKS
using nlohmann::json;

// One locked read-modify-write of the simulated network's file, under the lock its stand-ins
// take ("<file>.lock", flock) and with its atomic replace.
std::expected<void, std::string> change_record(const std::filesystem::path& file,
                                               const std::function<std::expected<void, std::string>(json&)>& change) {
  const std::string lock_path = file.string() + ".lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return std::unexpected("cannot open " + lock_path + " (os error " + std::to_string(errno) + ")");
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing lets go of the lock
  } unlock{lock};
  while (::flock(lock, LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected("cannot lock " + lock_path + " (os error " + std::to_string(errno) + ")");

  auto text = read_whole_file(file);
  if (!text) return std::unexpected(text.error());
  json state = json::parse(*text, nullptr, false);
  if (!state.is_object()) return std::unexpected("the simulated network in " + file.string() + " is not a JSON object");
  if (auto changed = change(state); !changed) return changed;
  return replace_file_contents(file, state.dump(2));
}

std::expected<std::filesystem::path, std::string> record_guard(const LeakGuardPlan& plan) {
  const char* named = std::getenv("NIMBRA_SIMNET");
  if (named == nullptr || *named == 0) return std::filesystem::path();
  const std::filesystem::path file(named);
  const json programs = json::array({path_text(plan.engine), path_text(plan.tun2socks)});
  auto recorded = change_record(file, [&](json& state) -> std::expected<void, std::string> {
    if (const auto failures = state.find("failures");
        failures != state.end() && failures->is_object() && failures->contains("leak_guard"))
      return std::unexpected((*failures)["leak_guard"].value("stderr", std::string("failed")));
    state["leak_guard"] = {{"owner_pid", static_cast<std::uint32_t>(::getpid())},
                           {"tunnel_if_index", plan.tunnel_if_index},
                           {"permitted_programs", programs},
                           {"socks_port", plan.socks_port}};
    return {};
  });
  if (!recorded) return std::unexpected(recorded.error());
  return file;
}

void erase_guard(const std::filesystem::path& file) {
  // Nothing is filtered, so a record that cannot be changed blocks nothing either.
  (void)change_record(file, [](json& state) -> std::expected<void, std::string> {
    state["leak_guard"] = nullptr;
    return {};
  });
}
#else
std::expected<std::filesystem::path, std::string> record_guard(const LeakGuardPlan&) { return std::filesystem::path(); }
void erase_guard(const std::filesystem::path&) {}
#endif

}  // namespace

LeakGuard::LeakGuard() = default;
LeakGuard::LeakGuard(std::unique_ptr<Session> session) : session_(std::move(session)) {}
LeakGuard::LeakGuard(LeakGuard&&) noexcept = default;
LeakGuard& LeakGuard::operator=(LeakGuard&& other) noexcept {
  if (this != &other) {
    close();
    session_ = std::move(other.session_);
  }
  return *this;
}
LeakGuard::~LeakGuard() { close(); }

void LeakGuard::close() {
  if (!session_) return;
  if (!session_->record.empty()) erase_guard(session_->record);
  session_.reset();
}

std::expected<LeakGuard, std::string> open_leak_guard(const LeakGuardPlan& plan) {
  auto record = record_guard(plan);
  if (!record) return std::unexpected(record.error());
  return LeakGuard(std::make_unique<LeakGuard::Session>(LeakGuard::Session{*record}));
}

}  // namespace nimbra::platform
