#pragma once

// The program's diagnostic log: <data folder>/logs/hostwarden.log, with the previous run's log kept as
// hostwarden.log.old. Operators and the crash reporter read it.

#include <filesystem>

namespace hostwarden::startup {

/// Opens the log file and makes it the destination of every log event of the process (INFO and above, never
/// coloured), including the records of spdlog's default logger. Never fails: a problem becomes one "hostwarden: "
/// notice on standard error, and the run goes on with or without a log. Meant to be called once per process; a
/// second call leaves the first destination in place and says so on standard error.
void init_file_logging(std::filesystem::path const& data_folder);

} // namespace hostwarden::startup
