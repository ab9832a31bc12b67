// netstat stand-in: `netstat -ano -p tcp` prints the TCP rows of the simulated network in
// Windows' layout. Rows registered by a program that has ended are left out, as Windows forgets them.
#include <string>

#include "tests/fakes/common/fake_io.h"
#include "tests/fakes/simnet/simnet.h"

namespace {
std::string pad(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}
bool is_tcp(std::string proto) {
  for (auto& c : proto) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return proto == "TCP";
}
}  // namespace

int main(int argc, char** argv) {
  using namespace nimbra::fakes;
  binary_std_streams();
  const auto args = utf8_arguments(argc, argv);
  if (args.size() != 3 || args[0] != "-ano" || args[1] != "-p" || !is_tcp(args[2])) {
    write_out("fake netstat: only -ano -p tcp is simulated\r\n");
    return 1;
  }
  const auto file = nimbra::simnet::state_path();
  const auto state = file ? nimbra::simnet::load(*file) : std::unexpected(file.error());
  if (!state) {
    write_err("fake netstat: " + state.error() + "\r\n");
    return 1;
  }
  std::string out = "\r\nActive Connections\r\n\r\n";
  out += "  Proto  Local Address          Foreign Address        State           PID\r\n";
  for (const auto& c : state->connections) {
    if (!is_tcp(c.proto) || (c.transient && !nimbra::simnet::process_alive(c.pid))) continue;
    out += "  " + pad(c.proto, 7) + pad(c.local, 23) + pad(c.foreign, 23) + pad(c.state, 16) + std::to_string(c.pid) +
           "\r\n";
  }
  write_out(out);
  return 0;
}
