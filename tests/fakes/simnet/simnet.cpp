/*
 * Converts the simulated network between its in-memory State and JSON text, and keeps the file
 * consistent while several processes use it. load, save and update each take the FileLock on a
 * side file, then call read_unlocked or write_unlocked, which go through from_json and to_json;
 * update keeps one lock across both halves. File, lock and parse failures come back as strings in
 * std::expected. The cleanup and lookup functions work on a State in memory, so a change made
 * there reaches the file only inside update or through a later save.
 */
#include "tests/fakes/simnet/simnet.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace nimbra::simnet {
namespace {

using nlohmann::json;

// Reads `key` into `out` when present; the record's default stays otherwise.
template <typename T>
void get_opt(const json& j, const char* key, T& out) {
  // A null value counts as absent. A value of the wrong type makes get throw, which from_json
  // turns into its error result.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

// The keys must stay the same as those adapter_from reads: update rewrites the whole file from the
// State, so a field missing on either side falls back to its default.
json to_j(const Adapter& a) {
  json addrs = json::array();
  for (const auto& ip : a.ipv4) addrs.push_back({{"address", ip.address}, {"prefix_length", ip.prefix_length}});
  return {{"name", a.name},
          {"description", a.description},
          {"if_index", a.if_index},
          {"hidden", a.hidden},
          {"status", a.status},
          {"ipv4", addrs},
          {"mtu", a.mtu},
          {"interface_metric", a.interface_metric},
          {"automatic_metric", a.automatic_metric},
          {"dns_servers", a.dns_servers},
          {"looks_until_visible", a.looks_until_visible},
          {"refuse_on_link", a.refuse_on_link},
          {"owner_pid", a.owner_pid}};
}

Adapter adapter_from(const json& j) {
  Adapter a;
  get_opt(j, "name", a.name);
  get_opt(j, "description", a.description);
  get_opt(j, "if_index", a.if_index);
  get_opt(j, "hidden", a.hidden);
  get_opt(j, "status", a.status);
  if (auto it = j.find("ipv4"); it != j.end())
    for (const auto& ip : *it) {
      Ipv4Address addr;
      get_opt(ip, "address", addr.address);
      get_opt(ip, "prefix_length", addr.prefix_length);
      a.ipv4.push_back(addr);
    }
  get_opt(j, "mtu", a.mtu);
  get_opt(j, "interface_metric", a.interface_metric);
  get_opt(j, "automatic_metric", a.automatic_metric);
  get_opt(j, "dns_servers", a.dns_servers);
  get_opt(j, "looks_until_visible", a.looks_until_visible);
  get_opt(j, "refuse_on_link", a.refuse_on_link);
  get_opt(j, "owner_pid", a.owner_pid);
  return a;
}

}  // namespace

std::string to_json(const State& s) {
  json adapters = json::array(), routes = json::array(), conns = json::array(), failures = json::object(),
       log = json::array();
  for (const auto& a : s.adapters) adapters.push_back(to_j(a));
  for (const auto& r : s.routes)
    routes.push_back({{"prefix", r.prefix},
                      {"next_hop", r.next_hop},
                      {"if_index", r.if_index},
                      {"metric", r.metric},
                      {"store", r.store}});
  for (const auto& c : s.connections)
    conns.push_back({{"proto", c.proto},
                     {"local", c.local},
                     {"foreign", c.foreign},
                     {"state", c.state},
                     {"pid", c.pid},
                     {"transient", c.transient}});
  for (const auto& [k, f] : s.failures)
    failures[k] = {{"exit_code", f.exit_code}, {"stdout", f.stdout_text}, {"stderr", f.stderr_text}};
  for (const auto& run : s.script_log)
    log.push_back({{"kind", run.kind}, {"values", run.values}, {"exit_code", run.exit_code}});
  json j = {{"elevated", s.elevated},       {"adapters", adapters}, {"routes", routes},
            {"connections", conns},         {"failures", failures}, {"look_pause_ms", s.look_pause_ms},
            {"alias_wildcards", s.alias_wildcards}, {"script_log", log}, {"resumes", s.resumes}};
  j["leak_guard"] = s.leak_guard ? json{{"owner_pid", s.leak_guard->owner_pid},
                                        {"tunnel_if_index", s.leak_guard->tunnel_if_index},
                                        {"permitted_programs", s.leak_guard->permitted_programs},
                                        {"socks_port", s.leak_guard->socks_port}}
                                 : json(nullptr);
  return j.dump(2);
}

// Absent keys keep the defaults of the structs, so {} is a valid state without adapters or routes.
// Unknown keys are ignored and vanish when the state is next written. Parsing and the typed reads
// throw on bad input, and the catch below turns that into the error string.
std::expected<State, std::string> from_json(const std::string& text) {
  try {
    const json j = json::parse(text);
    // Text such as [] or 5 parses without an error; the lookups below would then find no key and
    // yield a default state.
    if (!j.is_object()) return std::unexpected("simulated network state is not a JSON object");
    State s;
    get_opt(j, "elevated", s.elevated);
    if (auto it = j.find("adapters"); it != j.end())
      for (const auto& a : *it) s.adapters.push_back(adapter_from(a));
    if (auto it = j.find("routes"); it != j.end())
      for (const auto& rj : *it) {
        Route r;
        get_opt(rj, "prefix", r.prefix);
        get_opt(rj, "next_hop", r.next_hop);
        get_opt(rj, "if_index", r.if_index);
        get_opt(rj, "metric", r.metric);
        get_opt(rj, "store", r.store);
        s.routes.push_back(r);
      }
    if (auto it = j.find("connections"); it != j.end())
      for (const auto& cj : *it) {
        TcpConnection c;
        get_opt(cj, "proto", c.proto);
        get_opt(cj, "local", c.local);
        get_opt(cj, "foreign", c.foreign);
        get_opt(cj, "state", c.state);
        get_opt(cj, "pid", c.pid);
        get_opt(cj, "transient", c.transient);
        s.connections.push_back(c);
      }
    if (auto it = j.find("failures"); it != j.end())
      for (const auto& [k, fj] : it->items()) {
        InjectedFailure f;
        get_opt(fj, "exit_code", f.exit_code);
        get_opt(fj, "stdout", f.stdout_text);
        get_opt(fj, "stderr", f.stderr_text);
        s.failures[k] = f;
      }
    get_opt(j, "look_pause_ms", s.look_pause_ms);
    get_opt(j, "alias_wildcards", s.alias_wildcards);
    get_opt(j, "resumes", s.resumes);
    if (auto it = j.find("leak_guard"); it != j.end() && !it->is_null()) {
      LeakGuard guard;
      get_opt(*it, "owner_pid", guard.owner_pid);
      get_opt(*it, "tunnel_if_index", guard.tunnel_if_index);
      get_opt(*it, "permitted_programs", guard.permitted_programs);
      get_opt(*it, "socks_port", guard.socks_port);
      s.leak_guard = guard;
    }
    if (auto it = j.find("script_log"); it != j.end())
      for (const auto& rj : *it) {
        ScriptRun run;
        get_opt(rj, "kind", run.kind);
        get_opt(rj, "values", run.values);
        get_opt(rj, "exit_code", run.exit_code);
        s.script_log.push_back(run);
      }
    return s;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("bad simulated network state: ") + e.what());
  }
}

// The if_index values tie the parts together: the routes name 12 for Ethernet and 7 for loopback.
// Both adapters keep owner_pid 0, so drop_dead_owners leaves them in place.
State home_network() {
  State s;
  Adapter loopback;
  loopback.name = "Loopback Pseudo-Interface 1";
  loopback.description = "Software Loopback Interface 1";
  // Not 1, Windows' own number: the tunnel adapter of the tun2socks stand-in takes the index of
  // this machine's loopback (1 on Linux and under Wine), so the program reads real counters.
  loopback.if_index = 7;
  loopback.ipv4 = {{"127.0.0.1", 8}};
  loopback.interface_metric = 75;
  Adapter eth;
  eth.name = "Ethernet";
  eth.description = "Intel(R) Ethernet Connection I219-V";
  eth.if_index = 12;
  eth.ipv4 = {{"192.168.1.10", 24}};
  eth.dns_servers = {"192.168.1.1"};
  s.adapters = {loopback, eth};
  s.routes = {{"0.0.0.0/0", "192.168.1.1", 12, 0, "ActiveStore"},
              {"192.168.1.0/24", "0.0.0.0", 12, 256, "ActiveStore"},
              {"127.0.0.0/8", "0.0.0.0", 7, 256, "ActiveStore"}};
  // The last value is transient = false: these ids need not belong to running processes, and
  // drop_dead_owners would remove a transient row without one.
  s.connections = {{"TCP", "0.0.0.0:135", "0.0.0.0:0", "LISTENING", 1004, false},
                   {"TCP", "127.0.0.1:49670", "127.0.0.1:49671", "ESTABLISHED", 3312, false},
                   {"TCP", "192.168.1.10:50110", "140.82.112.21:443", "ESTABLISHED", 5120, false},
                   {"TCP", "192.168.1.10:50111", "52.97.1.2:443", "TIME_WAIT", 0, false}};
  return s;
}

namespace {

// An exclusive lock on "<state>.lock", held for one read-modify-write. The system drops it when
// the holder dies, so a killed stand-in never wedges the others.
class FileLock {
 public:
  // Waits until the lock is free. Trouble is left in error_, so the caller must look at error()
  // before touching the state file. The lock has a file of its own because write_unlocked replaces
  // the state file: a lock on that would stay with the replaced file, and a newcomer could lock
  // the new one meanwhile.
  explicit FileLock(const std::filesystem::path& state_file) {
    const auto lock_path = std::filesystem::path(state_file.native() + std::filesystem::path(".lock").native());
#ifdef _WIN32
    // Sharing lets a second process open the file too and then wait in LockFileEx, where an
    // unshared open would fail at once.
    handle_ = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      error_ = "cannot open lock file " + lock_path.string() + " (os error " + std::to_string(GetLastError()) + ")";
      return;
    }
    OVERLAPPED ov{};
    // Without LOCKFILE_FAIL_IMMEDIATELY the call waits its turn. Windows permits locking a byte
    // even in an empty file.
    if (!LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov))
      error_ = "cannot lock " + lock_path.string() + " (os error " + std::to_string(GetLastError()) + ")";
#else
    // An flock lock belongs to the open file description, which child processes inherit: O_CLOEXEC
    // keeps a program started meanwhile from holding the lock after this process has closed it.
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = "cannot open lock file " + lock_path.string() + " (os error " + std::to_string(errno) + ")";
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) {
        error_ = "cannot lock " + lock_path.string() + " (os error " + std::to_string(errno) + ")";
        return;
      }
#endif
  }
  ~FileLock() {
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);  // closing releases the lock
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const std::string& error() const { return error_; }

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  std::string error_;
};

// The caller must hold the FileLock. A missing file is an error, not an empty network, so update
// needs a state file that already exists.
std::expected<State, std::string> read_unlocked(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read simulated network state " + file.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  return from_json(buffer.str());
}

// The caller must hold the FileLock, which also lets all writers share one temporary name. The new
// text is complete in the temporary file before it takes the old one's place, so a process killed
// halfway through writing leaves the old state readable.
std::expected<void, std::string> write_unlocked(const std::filesystem::path& file, const State& state) {
  const auto temp = std::filesystem::path(file.native() + std::filesystem::path(".tmp").native());
  {
    // The inner block closes the stream before the move, since Windows will not move a file still
    // open this way.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot write " + temp.string());
    out << to_json(state);
    if (!out.flush()) return std::unexpected("cannot write " + temp.string());
  }
#ifdef _WIN32
  if (!MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING))
    return std::unexpected("cannot replace " + file.string() + " (os error " + std::to_string(GetLastError()) + ")");
#else
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  if (ec) return std::unexpected("cannot replace " + file.string() + ": " + ec.message());
#endif
  return {};
}

}  // namespace

// Reading takes the same exclusive lock as writing: on Windows, write_unlocked could not replace
// the file while a reader has it open.
std::expected<State, std::string> load(const std::filesystem::path& file) {
  FileLock lock(file);
  if (!lock.error().empty()) return std::unexpected(lock.error());
  return read_unlocked(file);
}

std::expected<void, std::string> save(const std::filesystem::path& file, const State& state) {
  FileLock lock(file);
  if (!lock.error().empty()) return std::unexpected(lock.error());
  return write_unlocked(file, state);
}

// change runs while the lock is held, so it must not call load, save or update on the same file:
// each opens the lock file anew and would wait for this lock forever. If reading fails, change is
// not called; if writing fails, the caller gets the error although change has run.
std::expected<State, std::string> update(const std::filesystem::path& file,
                                         const std::function<void(State&)>& change) {
  FileLock lock(file);
  if (!lock.error().empty()) return std::unexpected(lock.error());
  auto state = read_unlocked(file);
  if (!state) return state;
  change(*state);
  if (auto written = write_unlocked(file, *state); !written) return std::unexpected(written.error());
  return state;
}

std::expected<std::filesystem::path, std::string> state_path() {
#ifdef _WIN32
  // The wide environment keeps non-ASCII folder names intact.
  const wchar_t* value = _wgetenv(L"NIMBRA_SIMNET");
  if (value != nullptr && *value != 0) return std::filesystem::path(value);
  // A release build passes its children no variable of ours: the machine's own network then lies in
  // the Windows folder, as a real machine's network belongs to the machine, not to a process.
  wchar_t windows[MAX_PATH];
  // The result is 0 on failure and the size needed when the buffer is too small; neither leaves a
  // usable path.
  const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    auto machine = std::filesystem::path(windows) / MACHINE_STATE_FILE;
    std::error_code ec;
    if (std::filesystem::is_regular_file(machine, ec)) return machine;
  }
  return std::unexpected(std::string(STATE_ENV) + " is not set and there is no " + MACHINE_STATE_FILE +
                         " in the Windows folder");
#else
  const char* value = std::getenv(STATE_ENV);
  if (value == nullptr || *value == 0) return std::unexpected(std::string(STATE_ENV) + " is not set");
  return std::filesystem::path(value);
#endif
}

bool process_alive(std::uint32_t pid) {
  // 0 means no owner here, and kill(0, 0) would address the caller's own process group and
  // succeed.
  if (pid == 0) return false;
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process can still be opened while someone holds a handle to it, but its handle is
  // then signalled. A wait of 0 ms that times out therefore means it is running.
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // With no such entry, or no /proc at all, signal 0 sends nothing and only checks the id. EPERM
  // means the process exists but may not be signalled.
  if (!stat) return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');  // the name may hold blanks and parentheses
  // The state letter stands two characters after the last parenthesis: in "42 (my (x) app) Z 1"
  // that is Z, a zombie, which has ended and only waits for its parent to collect it.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
#endif
}

// The adapters go first, since the indexes collected there decide which routes go with them. For a
// transient row or a guard an owner id of 0 counts as ended, while for an adapter it means
// permanent.
bool drop_dead_owners(State& state) {
  std::set<std::uint32_t> gone_indexes;
  std::erase_if(state.adapters, [&](const Adapter& a) {
    if (a.owner_pid == 0 || process_alive(a.owner_pid)) return false;
    gone_indexes.insert(a.if_index);
    return true;
  });
  const auto routes_before = state.routes.size(), conns_before = state.connections.size();
  std::erase_if(state.routes, [&](const Route& r) { return gone_indexes.contains(r.if_index); });
  std::erase_if(state.connections,
                [](const TcpConnection& c) { return c.transient && !process_alive(c.pid); });
  const bool guard_gone = state.leak_guard && !process_alive(state.leak_guard->owner_pid);
  if (guard_gone) state.leak_guard.reset();
  return !gone_indexes.empty() || routes_before != state.routes.size() || conns_before != state.connections.size() ||
         guard_gone;
}

// Both a count still running and -1 hide the adapter. The pointer goes into state.adapters and may
// dangle once that vector gains or loses an element.
Adapter* find_adapter_by_index(State& state, std::uint32_t if_index) {
  for (auto& a : state.adapters)
    if (a.if_index == if_index && a.looks_until_visible == 0) return &a;
  return nullptr;
}

// The comparison is exact, so "ethernet" does not find "Ethernet".
const Adapter* find_adapter_by_name(const State& state, const std::string& name) {
  for (const auto& a : state.adapters)
    if (a.name == name && a.looks_until_visible == 0) return &a;
  return nullptr;
}

// Adapters not yet visible count as well, and so do routes whose adapter is gone, which would
// otherwise attach to the new one. Indexes 7 and 12 give 13; an empty state gives 1.
std::uint32_t fresh_if_index(const State& state) {
  std::uint32_t highest = 0;
  for (const auto& a : state.adapters) highest = std::max(highest, a.if_index);
  for (const auto& r : state.routes) highest = std::max(highest, r.if_index);
  return highest + 1;
}

std::string describe(const Route& r) {
  return r.prefix + " via " + r.next_hop + " if " + std::to_string(r.if_index) + " metric " +
         std::to_string(r.metric) + " " + r.store;
}

// set_difference needs sorted input, which the multisets provide, so the order of the two tables
// does not matter. Duplicates count: two equal routes before and one after give one "- " line. A
// route whose metric changed appears twice, once with each sign.
std::string route_table_diff(const std::vector<Route>& before, const std::vector<Route>& after) {
  const std::multiset<Route> a(before.begin(), before.end()), b(after.begin(), after.end());
  std::vector<Route> only_before, only_after;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_before));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_after));
  std::string out;
  for (const auto& r : only_before) out += "- " + describe(r) + "\n";
  for (const auto& r : only_after) out += "+ " + describe(r) + "\n";
  return out;
}

}  // namespace nimbra::simnet
