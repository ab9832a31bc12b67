#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/child_environment.h"

extern char** environ;

namespace nimbra::platform {
namespace {

// The system's folders only. This program itself still finds its tools on its own PATH
// (platform/system_tools.h); the children it starts search no folder the user chose.
constexpr const char* CHILD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

constexpr const char* LOCALE_NAMES[] = {
    "LANG",       "LANGUAGE",    "LC_ALL",     "LC_ADDRESS", "LC_COLLATE",     "LC_CTYPE",          "LC_IDENTIFICATION",
    "LC_MEASUREMENT", "LC_MESSAGES", "LC_MONETARY", "LC_NAME", "LC_NUMERIC", "LC_PAPER", "LC_TELEPHONE", "LC_TIME",
};

// A locale value names one of the system's locales ("de_DE.UTF-8@euro", "en:de"); one with a
// slash would be read as a folder of locale files, which the user could write.
bool is_locale_name(std::string_view value) {
  return !value.empty() && std::ranges::all_of(value, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("_.@-:", c);
  });
}

// The account's home from the user database, not from this program's HOME.
std::optional<std::string> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::expected<std::vector<EnvironmentEntry>, std::string> child_environment() {
  std::vector<EnvironmentEntry> block{{"PATH", CHILD_PATH}};
  if (auto home = account_home()) block.push_back({"HOME", std::move(*home)});
  for (const char* name : LOCALE_NAMES)
    if (const char* value = std::getenv(name); value && is_locale_name(value)) block.push_back({name, value});
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view name = text.substr(0, equals);
    if (passes_to_children_in_tests(name)) block.push_back({std::string(name), std::string(text.substr(equals + 1))});
  }
  std::ranges::sort(block, {}, &EnvironmentEntry::name);
  return block;
}

std::expected<std::filesystem::path, std::string> default_child_folder() { return std::filesystem::path("/"); }

}  // namespace nimbra::platform
