/*
 * Turns launch settings into argument lists for the two child processes, one element per argument,
 * and builds a separate one-string form of the engine's for the journal.
 */
#include "stack/stack_command_lines.h"

#include "platform/file_io.h"

namespace nimbra {

std::vector<std::string> engine_arguments(std::string_view room_id, std::string_view key_hex, std::uint16_t socks_port) {
  return {"--id",         std::string(room_id),     "-mode",         "cnc",
          "--key",        std::string(key_hex),     "--socks-host",  std::string(SOCKS_HOST),
          "--socks-port", std::to_string(socks_port), "--debug"};
}

// Written out apart from engine_arguments, so a flag changed there must be changed here too.
// Nothing is quoted: the text is for reading.
std::string engine_launch_line(const std::filesystem::path& exe, std::string_view room_id, std::uint16_t socks_port) {
  return "Launching: " + platform::path_text(exe) + " --id " + std::string(room_id) +
         " -mode cnc --key <hidden> --socks-host " + std::string(SOCKS_HOST) + " --socks-port " +
         std::to_string(socks_port) + " --debug";
}

std::vector<std::string> tun2socks_arguments(std::string_view adapter, std::uint16_t socks_port, std::uint16_t mtu,
                                             std::string_view log_level) {
  return {"-device", "tun://" + std::string(adapter),
          "-proxy",  "socks5://" + std::string(SOCKS_HOST) + ":" + std::to_string(socks_port),
          "-mtu",    std::to_string(mtu),
          "-udp-timeout", "3s",
          "-loglevel", std::string(log_level)};
}

}  // namespace nimbra
