#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/log_journal.h"
#include "stack/output_reader.h"
#include "stack/stop_stack.h"
#include "tests/stack/stack_children.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

namespace nimbra {
namespace {

#ifdef _WIN32
// One row of the system's handle list (information class 64, SystemExtendedHandleInformation).
struct SystemHandleRow {
  void* object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};

// This process's handles by value, each with its object type's index, from the system's handle
// list. Wine answers GetProcessHandleCount with 0, but keeps this list.
std::map<ULONG_PTR, USHORT> handles_in_system_list() {
  using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) throw std::runtime_error("no NtQuerySystemInformation");
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(64, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == static_cast<LONG>(0xC0000004)) {  // STATUS_INFO_LENGTH_MISMATCH: the list grew
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (status < 0) throw std::runtime_error("the system's handle list cannot be read");
    break;
  }
  const auto count = *reinterpret_cast<const ULONG_PTR*>(buffer.data());
  const auto* rows = reinterpret_cast<const SystemHandleRow*>(buffer.data() + 2 * sizeof(ULONG_PTR));
  std::map<ULONG_PTR, USHORT> own;
  for (ULONG_PTR i = 0; i < count; ++i)
    if (rows[i].process_id == GetCurrentProcessId()) own[rows[i].handle] = rows[i].object_type_index;
  return own;
}

// The type index the system's handle list gives an event.
USHORT event_type_index() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) throw std::runtime_error("no event");
  const auto handles = handles_in_system_list();
  CloseHandle(event);
  const auto row = handles.find(reinterpret_cast<ULONG_PTR>(event));
  if (row == handles.end()) throw std::runtime_error("a new event is not in the system's handle list");
  return row->second;
}

// Handles this process holds (processes, threads, pipe ends, files). A running process always
// holds some, so a count of 0 means the system does not tell it this way.
std::size_t open_descriptors() {
  DWORD n = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return n;
  return handles_in_system_list().size();
}

// Processes started by this test that still exist.
std::size_t own_children() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) throw std::runtime_error("no process snapshot");
  std::size_t n = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ParentProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snapshot);
  return n;
}
#else
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Processes whose parent is this test, zombies included.
std::size_t own_children() {
  std::size_t n = 0;
  const long self = static_cast<long>(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    long ppid = 0;
    char state = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      ++n;
  }
  return n;
}
#endif

// Both children have said "ready" through their output readers: each is past its start-up.
bool both_ready(const AppState& state) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto lines = stack_logs(state);
    if (lines && std::count(lines->begin(), lines->end(), std::string("[tavrel] ready")) +
                         std::count(lines->begin(), lines->end(), std::string("[tun2socks] ready")) ==
                     2)
      return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Starts and stops the stack's children many times as the product does, then counts what is left:
// descriptors and child processes (Windows: handles and processes whose parent is this test).
TEST(StartStopCycles, LeaveNoProcessAndNoDescriptorBehind) {
  // Each child is stopped only once it has said it is ready. Wine (8) starts a console child's
  // conhost.exe from inside the child while it starts up, and that conhost inherits the child's
  // handles, its output pipes' writing ends among them; a child ended before then can leave a
  // conhost without a thread, which nothing ends and which holds those writing ends until the
  // wineserver exits. Windows creates a process whole, in one system call; a stop there may come
  // at any moment, which the stack's own tests cover.
  // Under Wine a cycle costs two Wine process starts, so it runs fewer: one leaked handle or
  // process per cycle shows in any number of them.
  const int cycles = test::under_wine() ? 20 : 200;
  const StopSettings quick_polls{STOP_WAIT, std::chrono::milliseconds(5), std::nullopt};
  const auto cycle = [&](int n) {
    AppState state;
    ChildProcess engine = test::start_child({"ready", "60000"});
    ChildProcess tun2socks = test::start_child({"ready", "60000"});
    for (auto [c, label] : {std::pair{&engine, "tavrel"}, std::pair{&tun2socks, "tun2socks"}}) {
      start_output_reader(state, label, std::move(c->stdout_pipe));
      start_output_reader(state, label, std::move(c->stderr_pipe));
    }
    ASSERT_TRUE(both_ready(state)) << "cycle " << n << ": a child never said ready";
    {
      auto guard = state.lock();
      (*guard)->engine_child = std::move(engine);
      (*guard)->tun2socks_child = std::move(tun2socks);
      (*guard)->wintun_mode = true;
    }
    auto stopped = stop_stack_now(state, quick_polls);
    ASSERT_TRUE(stopped) << stopped.error();
  };
  // The first tied child starts the program's child guard (POSIX: one process, one descriptor;
  // Windows: the job's handle), which lives as long as the program: that is no leak, so count
  // from after it.
  {
    ChildProcess first = test::start_child({"exit", "0"});
    ASSERT_TRUE(first.process.wait());
  }
  // Wine also keeps a few handles of its own once children have been read and stopped (3 in our
  // runs, counted from before any cycle): count from after one whole cycle there. Its readers may still hold
  // their pipe ends at that moment, so under Wine the count after may only be lower.
  const bool wine = test::under_wine();
  if (wine) cycle(0);
  if (HasFatalFailure()) return;
  const std::size_t fds_before = open_descriptors();
#ifdef _WIN32
  const auto handles_before = wine ? handles_in_system_list() : std::map<ULONG_PTR, USHORT>{};
#endif
  const std::size_t children_before = own_children();
  for (int n = 1; n <= cycles && !HasFatalFailure(); ++n) cycle(n);
  // Reader threads end on their own once the pipes close; give them a moment (safety net only).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((open_descriptors() > fds_before || own_children() > children_before) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
#ifdef _WIN32
  if (wine) {
    // Wine makes the wait event of a contended lock the first time a thread has to wait on it,
    // and keeps it as long as the lock: only a loaded machine gets there, once. So a new event or
    // two may appear; any other new handle, or more events, is a leak of ours.
    const auto handles_after = handles_in_system_list();
    const USHORT event_type = event_type_index();
    std::size_t new_events = 0;
    std::string others;
    for (const auto& [handle, type] : handles_after) {
      const auto before = handles_before.find(handle);
      if (before != handles_before.end() && before->second == type) continue;
      if (type == event_type)
        ++new_events;
      else
        others += " " + std::to_string(handle) + " (type " + std::to_string(type) + ")";
    }
    EXPECT_EQ(others, "") << "handles made by the cycles and never closed";
    EXPECT_LE(new_events, 2u) << "events made by the cycles and never closed";
    EXPECT_LE(handles_after.size(), handles_before.size() + new_events);
  }
#endif
  if (!wine) EXPECT_EQ(open_descriptors(), fds_before);
  EXPECT_EQ(own_children(), children_before);
}

}  // namespace
}  // namespace nimbra
