#include <thread>

#include "platform/process.h"

namespace nimbra::platform {
namespace {

// Reads to the end of the stream; a failed read ends it like end-of-file (the caller still waits
// for the process, and what arrived is kept).
void drain(PipeReader& pipe, std::string& into) {
  char buffer[8192];
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n || *n == 0) return;
    into.append(buffer, *n);
  }
}

}  // namespace

std::expected<ProcessOutput, std::string> run_to_end(const LaunchRequest& launch) {
  auto spawned = spawn_process(launch);
  if (!spawned) return std::unexpected(spawned.error());

  ProcessOutput output;
  // Standard error on its own thread, standard output here: neither pipe can fill up unread.
  std::thread err_thread([&] { drain(spawned->stderr_pipe, output.stderr_bytes); });
  drain(spawned->stdout_pipe, output.stdout_bytes);
  err_thread.join();
  spawned->stdout_pipe.close();
  spawned->stderr_pipe.close();

  auto code = spawned->process.wait();
  if (!code) return std::unexpected(code.error());
  output.exit_code = *code;
  return output;
}

}  // namespace nimbra::platform
