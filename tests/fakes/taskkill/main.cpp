// taskkill stand-in: `taskkill /PID n /T /F` ends a process and all its descendants at once,
// answering and exiting as Windows does (0 done, 128 no such process, 1 otherwise).
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/fakes/common/fake_io.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on
#else
#include <signal.h>
#include <filesystem>
#include <fstream>
#endif

namespace {

using Pid = std::uint32_t;

struct ProcessEntry {
  Pid pid;
  Pid parent;
};

#ifdef _WIN32
// 0 means that the time could not be read, and main then skips the comparison of ages.
std::uint64_t creation_time(Pid pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  std::uint64_t t = 0;
  if (GetProcessTimes(h, &created, &exited, &kernel, &user))
    t = (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  CloseHandle(h);
  return t;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless dwSize is set beforehand.
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    out.push_back({e.th32ProcessID, e.th32ParentProcessID});
  CloseHandle(snap);
  return out;
}

bool terminate(Pid pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (!h) return false;
  const bool ok = TerminateProcess(h, 1) != 0;
  CloseHandle(h);
  return ok;
}
#else
// Reads the folders of /proc whose names are numbers. A process may end between the listing and
// the reading of its stat file; it is then left out.
std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');  // the command name may hold blanks and parentheses
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    // The %c steps over the state letter to reach the parent: "42 (sh) S 7" gives parent 7.
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    out.push_back({static_cast<Pid>(std::stoul(name)), static_cast<Pid>(parent)});
  }
  return out;
}

bool terminate(Pid pid) { return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }
#endif

// Only arg is raised to upper case, so name must be given in capitals: "/pid" matches "/PID". The
// length check comes first and keeps name[i] in range.
bool is_switch(const std::string& arg, const char* name) {
  if (arg.size() != std::char_traits<char>::length(name)) return false;
  for (std::size_t i = 0; i < arg.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(arg[i])) != name[i]) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbra::fakes;
  binary_std_streams();
  const auto args = utf8_arguments(argc, argv);
  std::optional<Pid> root;
  bool tree = false, force = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Ten digits hold the largest 32-bit id, 4294967295, and keep stoull from overflowing. /PID
    // without a proper number after it falls through to the invalid-argument answer.
    if (is_switch(args[i], "/PID") && i + 1 < args.size() &&
        !args[i + 1].empty() && args[i + 1].find_first_not_of("0123456789") == std::string::npos &&
        args[i + 1].size() <= 10) {
      root = static_cast<Pid>(std::stoull(args[++i]));
    } else if (is_switch(args[i], "/T")) {
      tree = true;
    } else if (is_switch(args[i], "/F")) {
      force = true;
    } else {
      write_err("ERROR: Invalid argument/option - '" + args[i] + "'.\r\nType \"TASKKILL /?\" for usage.\r\n");
      return 1;
    }
  }
  if (!root || !force) {
    // Only the forced form is simulated: a polite request needs a window to close.
    write_err("ERROR: fake taskkill simulates only /PID n [/T] /F.\r\n");
    return 1;
  }

  // One listing serves the existence check and the tree alike, so both judge by the same data.
  const auto processes = list_processes();
  auto exists = [&](Pid pid) {
    return std::any_of(processes.begin(), processes.end(), [&](const ProcessEntry& p) { return p.pid == pid; });
  };
  if (!exists(*root)) {
    write_err("ERROR: The process \"" + std::to_string(*root) + "\" not found.\r\n");
    return 128;
  }
  // The tree, parents before children, gathered before anything is killed.
  std::vector<ProcessEntry> victims;
  for (const auto& p : processes)
    if (p.pid == *root) victims.push_back(p);
  // victims grows while the loop walks it, so each child found is searched for children in turn:
  // with 200 started by 100 and 300 by 200, root 100 gives 100, 200, 300. Without /T the condition
  // is false at once and the root stays alone. Elements are reached by index because push_back may
  // move the vector's storage.
  for (std::size_t i = 0; tree && i < victims.size(); ++i)
    for (const auto& p : processes) {
      // An entry that names itself as its parent would otherwise be added without end.
      if (p.parent != victims[i].pid || p.pid == victims[i].pid) continue;
#ifdef _WIN32
      // Windows reuses ids: a "child" older than its parent belongs to an earlier owner of the id.
      const auto child_time = creation_time(p.pid), parent_time = creation_time(victims[i].pid);
      // The rule applies only when both times are known; with an unreadable one the child stays in
      // the tree.
      if (child_time != 0 && parent_time != 0 && child_time < parent_time) continue;
#endif
      victims.push_back(p);
    }

  int failures = 0;
  std::string out, err;
  // Children first, as Windows reports them.
  for (auto it = victims.rbegin(); it != victims.rend(); ++it) {
    const auto line = "The process with PID " + std::to_string(it->pid) + " (child process of PID " +
                      std::to_string(it->parent) + ")";
    // A refusal does not stop the loop: the remaining processes are still tried, and one failure
    // is enough for exit code 1.
    if (terminate(it->pid)) {
      out += "SUCCESS: " + line + " has been terminated.\r\n";
    } else {
      err += "ERROR: " + line + " could not be terminated.\r\nReason: Access is denied.\r\n";
      ++failures;
    }
  }
  write_out(out);
  write_err(err);
  return failures == 0 ? 0 : 1;
}
