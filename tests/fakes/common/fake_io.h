// Small portable helpers shared by the stand-in programs: UTF-8 arguments and environment,
// binary standard streams (Windows programs print CRLF themselves), and sleeping.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace nimbra::fakes {

// The program's arguments after the program name, as UTF-8 (on Windows read from the wide command line).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// An environment variable as UTF-8; nullopt when unset or empty.
std::optional<std::string> env(const char* name);

// An environment variable read as a non-negative integer; nullopt when unset or not a number.
std::optional<long long> env_number(const char* name);

// Standard output and error without newline translation.
void binary_std_streams();

// Writes all of `text` to standard output / standard error and flushes.
void write_out(const std::string& text);
void write_err(const std::string& text);

// The id of this process.
unsigned long current_pid();

// Holds the stand-in at one point until a test creates the file `gate`. `<gate>.waiting` (holding
// this pid) is written first, so the test knows the stand-in is there and can act while it provably
// is, instead of hoping that a delay is long enough. `<gate>.passed` is written once the gate has
// opened: proof that the stand-in still lived then.
void wait_for_gate(const std::string& gate);

}  // namespace nimbra::fakes
