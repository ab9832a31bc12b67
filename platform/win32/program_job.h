// The job object that ends the stack's children with this program (see
// platform/process_lifetime.h). Internal to the Win32 process service.
#pragma once
#include <windows.h>

#include <expected>
#include <string>

namespace nimbra::platform::win32 {

// The program's one job, created on first use with KILL_ON_JOB_CLOSE; its handle is never
// inherited and never closed, so it closes exactly when this process is gone.
std::expected<HANDLE, std::string> program_job();

}  // namespace nimbra::platform::win32
