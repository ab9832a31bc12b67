// How long the stack's children may live, and who a process ID belongs to now.
//
// A child started with `end_with_program` (LaunchRequest) ends when this program ends, however it
// ends: a crash, a kill from outside, a logoff. This is only the net under the normal stop, which
// still ends the children one by one.
// - Windows: every such child is created inside one job object of this program, marked
//   KILL_ON_JOB_CLOSE. Only this process holds the job's handle (it is never inherited), so when
//   the process is gone, for whatever reason, the system closes the handle and kills every process
//   in the job, grandchildren included (they join their parent's job). Each child also gets a job
//   of its own nested in that one, so that its own tree can be ended alone (Process::end_tree).
// - POSIX: each such child leads a process group of its own (its descendants stay in it unless
//   they leave on purpose). A small guard process, forked once, holds one end of a socket pair
//   whose other end only this process holds (close-on-exec, so no child inherits it); it is told
//   each group when the child starts and when it has been reaped, and holds any number of them.
//   When this process is gone the guard reads end-of-file and sends SIGKILL to every group still
//   registered. Unlike a parent-
//   death signal this does not depend on the thread that started the child and reaches the whole
//   group, not just the child.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace nimbra::platform {

// The ID of this process.
std::uint32_t current_process_id();

// The full path of the program that the process `pid` runs, as the system reports it (the same
// process asked twice answers the same text), or why that cannot be told (no such process,
// access denied, ...).
std::expected<std::filesystem::path, std::string> process_image_path(std::uint32_t pid);

// Ends the process `pid` only while it still runs the program `image` (compared with what
// process_image_path answers; on Windows without regard to case). The check and the kill act on
// one handle to one process, so a process that took over a freed ID is never touched.
// True: it was ended. False: no such process, or it runs another program. An error: the
// process runs `image` but could not be ended.
std::expected<bool, std::string> end_process_if_image(std::uint32_t pid, const std::filesystem::path& image);

}  // namespace nimbra::platform
