// The command lines of the two outside programs, and the journal's launch line of the engine.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra {

inline constexpr std::string_view SOCKS_HOST = "127.0.0.1";

// "--id" room "-mode" "cnc" "--key" key "--socks-host" "127.0.0.1" "--socks-port" port "--debug".
std::vector<std::string> engine_arguments(std::string_view room_id, std::string_view key_hex, std::uint16_t socks_port);

// The same line for the journal, with "<hidden>" in place of the key.
std::string engine_launch_line(const std::filesystem::path& exe, std::string_view room_id, std::uint16_t socks_port);

// "-device" "tun://adapter" "-proxy" "socks5://127.0.0.1:port" "-mtu" mtu "-udp-timeout" "3s" "-loglevel" level.
std::vector<std::string> tun2socks_arguments(std::string_view adapter, std::uint16_t socks_port, std::uint16_t mtu,
                                             std::string_view log_level);

}  // namespace nimbra
