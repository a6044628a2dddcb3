#pragma once
// Runs a program by its argument list (never through a shell), feeds it a text on standard input and collects its
// standard output and standard error until it ends. Blocking: callers are on the blocking pool.

#include <string>
#include <vector>
#include <ward/rt/error.h>

namespace hostwarden::netcfg {

/// What a finished program left behind.
struct ProgramRun {
    int exit_code { -1 }; // -1 when a signal ended it.
    std::string out;
    std::string err;
};

/// `argv[0]` is the program's path; it is not searched for on PATH. Fails only when the program cannot be started.
ward::rt::ErrorOr<ProgramRun> run_program(std::vector<std::string> const& argv, std::string const& input = {});

} // namespace hostwarden::netcfg
