// A test child with one behaviour per first argument:
//   exit N                 exit with code N
//   sleep MS               sleep, then exit 0
//   ready MS               print "ready", sleep, then exit 0 (the polite kill ends it)
//   stubborn MS            ignore the polite kill (SIGTERM; nothing to ignore on Windows), print
//                          "ready", sleep
//   grandchild MS          start `stubborn MS` as its own child (sharing the output pipes), print
//                          "grandchild {pid}", then behave as `stubborn MS`
//   parent MS              start `sleep MS` as its own child (sharing the output pipes), print
//                          "grandchild {pid}", sleep; it obeys the polite kill, its child does not get it
//   listen MS              listen on 127.0.0.1 at a free port, print "listening {port}", sleep
//   listening-grandchild MS  start `listen MS` as its own child (sharing the output pipes), print
//                          "grandchild {pid}", sleep
//   flood N                write "o{i}" to stdout and "e{i}" to stderr, i = 0..N-1, alternately
//   bytes HEX              write the decoded bytes to stdout and exit 0
//   args ...               print each following argument as hex of its UTF-8 bytes, one a line
//   stdin                  print "eof" if standard input is at its end at once, else "data"
//   cwd                    print the working folder
//   env                    print its environment, one NAME=VALUE a line (UTF-8)
//   long N                 print one line of N 'x' characters
//   lines N                print N log-like lines to stdout, as fast as it can
//   token                  (Windows) print its token: "administrators=enabled|deny-only|absent",
//                          "privileges=NAME,NAME,...", "integrity=0xRID", "restricted=yes|no", one a line
//   /PID n /T /F           a tree kill like `taskkill`: ends n and every process it started;
//                          appends its arguments as one line to the file NIMBRA_TEST_TASKKILL_LOG
// Invoked as PowerShell (first argument "-NoProfile"), it runs the steps of the environment
// variable NIMBRA_TEST_PS, separated by ';': "out:TEXT", "err:TEXT", "errflood:BYTES",
// "echo" (the -Command text to stdout, unchanged), "exit:N". With NIMBRA_TEST_PS_LOG set, it
// first appends the -Command text and a line "---" to that file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  // The arguments as Windows itself splits the command line, in UTF-8.
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(len > 0 ? len - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), len, nullptr, nullptr);
    out.push_back(s);
  }
  LocalFree(wide);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void ignore_polite_kill() {
#ifndef _WIN32
  signal(SIGTERM, SIG_IGN);
#endif
}

void write_all(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

long start_grandchild(const std::string& self, const std::string& mode, const std::string& ms) {
#ifdef _WIN32
  std::string line = "\"" + self + "\" " + mode + " " + ms;
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return -1;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
#else
  pid_t pid = 0;
  std::string mode_copy = mode;
  std::string ms_copy = ms;
  char* argv[] = {const_cast<char*>(self.c_str()), mode_copy.data(), ms_copy.data(), nullptr};
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return static_cast<long>(pid);
#endif
}

// A listening socket on 127.0.0.1 at a port the system picks (left open until exit); the port,
// or 0 when the system refused.
unsigned listen_on_loopback() {
#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 0;
  int length = sizeof(sockaddr_in);
#else
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  socklen_t length = sizeof(sockaddr_in);
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 4) != 0) return 0;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string unhex(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

void append_to_env_file(const char* variable, const std::string& text) {
  if (const char* path = std::getenv(variable)) {
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << text;
  }
}

std::string environment_lines() {
  std::string out;
#ifdef _WIN32
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; entry && *entry; entry += wcslen(entry) + 1) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, entry, -1, nullptr, 0, nullptr, nullptr);
    std::string line(static_cast<std::size_t>(len > 0 ? len - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, entry, -1, line.data(), len, nullptr, nullptr);
    out += line + "\n";
  }
  if (strings) FreeEnvironmentStringsW(strings);
#else
  for (char** entry = environ; *entry; ++entry) out += std::string(*entry) + "\n";
#endif
  return out;
}

// Every descendant of root, parents before children.
std::vector<long> process_tree(long root) {
  std::multimap<long, long> children;  // parent -> child
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  if (snap != INVALID_HANDLE_VALUE && Process32FirstW(snap, &e)) {
    do children.emplace(static_cast<long>(e.th32ParentProcessID), static_cast<long>(e.th32ProcessID));
    while (Process32NextW(snap, &e));
  }
  if (snap != INVALID_HANDLE_VALUE) CloseHandle(snap);
#else
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    long ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2) children.emplace(ppid, std::stol(name));
  }
#endif
  std::vector<long> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [a, b] = children.equal_range(tree[i]);
    for (auto it = a; it != b; ++it)
      if (it->second != tree[i]) tree.push_back(it->second);
  }
  return tree;
}

int tree_kill(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
  append_to_env_file("NIMBRA_TEST_TASKKILL_LOG", line + "\n");
  if (args.size() < 3) return 1;
  for (long pid : process_tree(std::atol(args[2].c_str()))) {
#ifdef _WIN32
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
      TerminateProcess(h, 1);
      CloseHandle(h);
    }
#else
    kill(static_cast<pid_t>(pid), SIGKILL);
#endif
  }
  return 0;
}

int powershell_host(const std::vector<std::string>& args) {
  const std::string script = args.empty() ? std::string() : args.back();
  append_to_env_file("NIMBRA_TEST_PS_LOG", script + "\n---\n");
  const char* steps_env = std::getenv("NIMBRA_TEST_PS");
  std::string steps = steps_env ? steps_env : "";
  std::size_t pos = 0;
  while (pos <= steps.size()) {
    std::size_t end = steps.find(';', pos);
    if (end == std::string::npos) end = steps.size();
    const std::string step = steps.substr(pos, end - pos);
    pos = end + 1;
    if (step.rfind("out:", 0) == 0) write_all(stdout, step.substr(4));
    else if (step.rfind("err:", 0) == 0) write_all(stderr, step.substr(4));
    else if (step.rfind("errflood:", 0) == 0) write_all(stderr, std::string(std::stoul(step.substr(9)), 'x'));
    else if (step == "echo") write_all(stdout, script);
    else if (step.rfind("exit:", 0) == 0) return std::stoi(step.substr(5));
  }
  return 0;
}

#ifdef _WIN32
int print_token() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 3;
  auto read = [&](TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<unsigned char> data(size ? size : 1);
    if (!GetTokenInformation(token, kind, data.data(), size, &size)) data.clear();
    return data;
  };
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size);
  std::string administrators = "absent";
  if (auto groups = read(TokenGroups); !groups.empty()) {
    const auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
    for (DWORD i = 0; i < list->GroupCount; ++i)
      if (EqualSid(list->Groups[i].Sid, admins))
        administrators = (list->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY) ? "deny-only"
                         : (list->Groups[i].Attributes & SE_GROUP_ENABLED)         ? "enabled"
                                                                                   : "disabled";
  }
  std::string privileges;
  if (auto held = read(TokenPrivileges); !held.empty()) {
    const auto* list = reinterpret_cast<TOKEN_PRIVILEGES*>(held.data());
    for (DWORD i = 0; i < list->PrivilegeCount; ++i) {
      char name[128];
      DWORD length = sizeof name;
      LUID luid = list->Privileges[i].Luid;
      if (LookupPrivilegeNameA(nullptr, &luid, name, &length)) privileges += (privileges.empty() ? "" : ",") + std::string(name);
    }
  }
  unsigned long integrity = 0;
  if (auto label = read(TokenIntegrityLevel); !label.empty()) {
    PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
    integrity = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
  }
  std::printf("administrators=%s\nprivileges=%s\nintegrity=0x%lx\nrestricted=%s\n", administrators.c_str(),
              privileges.c_str(), integrity, IsTokenRestricted(token) ? "yes" : "no");
  CloseHandle(token);
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> args = arguments(argc, argv);
  if (args.size() < 2) return 100;
  const std::string mode = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());

  if (mode == "-NoProfile") return powershell_host(rest);
  if (mode == "/PID") return tree_kill(args);
#ifdef _WIN32
  if (mode == "token") return print_token();
#endif
  if (mode == "lines" && !rest.empty()) {
    const long n = std::atol(rest[0].c_str());
    for (long i = 0; i < n; ++i)
      std::fprintf(stdout, "2026-12-15T10:00:00Z INFO tavrel: relay 203.0.113.7:443 up, line %ld\r\n", i);
    std::fflush(stdout);
    return 0;
  }
  if (mode == "long" && !rest.empty()) {
    write_all(stdout, std::string(std::stoul(rest[0]), 'x') + "\n");
    return 0;
  }
  if (mode == "exit" && !rest.empty()) return std::atoi(rest[0].c_str());
  if (mode == "ready" && !rest.empty()) {
    write_all(stdout, "ready\n");
    sleep_ms(std::atol(rest[0].c_str()));
    return 0;
  }
  if (mode == "sleep" && !rest.empty()) {
    sleep_ms(std::atol(rest[0].c_str()));
    return 0;
  }
  if (mode == "stubborn" && !rest.empty()) {
    ignore_polite_kill();
    write_all(stdout, "ready\n");
    sleep_ms(std::atol(rest[0].c_str()));
    return 0;
  }
  if (mode == "grandchild" && !rest.empty()) {
    ignore_polite_kill();
    const long pid = start_grandchild(args[0], "stubborn", rest[0]);
    write_all(stdout, "grandchild " + std::to_string(pid) + "\n");
    sleep_ms(std::atol(rest[0].c_str()));
    return 0;
  }
  if (mode == "parent" && !rest.empty()) {
    const long pid = start_grandchild(args[0], "sleep", rest[0]);
    write_all(stdout, "grandchild " + std::to_string(pid) + "\n");
    sleep_ms(std::atol(rest[0].c_str()));
    return 0;
  }
  if (mode == "listen" && !rest.empty()) {
    write_all(stdout, "listening " + std::to_string(listen_on_loopback()) + "\n");
    sleep_ms(std::atol(rest[0].c_str()));
    return 0;
  }
  if (mode == "listening-grandchild" && !rest.empty()) {
    const long pid = start_grandchild(args[0], "listen", rest[0]);
    write_all(stdout, "grandchild " + std::to_string(pid) + "\n");
    sleep_ms(std::atol(rest[0].c_str()));
    return 0;
  }
  if (mode == "flood" && !rest.empty()) {
    const long n = std::atol(rest[0].c_str());
    for (long i = 0; i < n; ++i) {
      std::fprintf(stdout, "o%ld\n", i);
      std::fprintf(stderr, "e%ld\n", i);
    }
    std::fflush(stdout);
    return 0;
  }
  if (mode == "bytes" && !rest.empty()) {
    write_all(stdout, unhex(rest[0]));
    return 0;
  }
  if (mode == "args") {
    for (const auto& a : rest) write_all(stdout, hex(a) + "\n");
    return 0;
  }
  if (mode == "stdin") {
    char c;
    write_all(stdout, std::fread(&c, 1, 1, stdin) == 0 ? "eof\n" : "data\n");
    return 0;
  }
  if (mode == "env") {
    write_all(stdout, environment_lines());
    return 0;
  }
  if (mode == "cwd") {
    write_all(stdout, std::filesystem::current_path().string() + "\n");
    return 0;
  }
  return 101;
}
