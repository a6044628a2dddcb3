#include <hostwarden/startup/file_logging.h>

#include "startup/fd_line_sink.h"
#include "startup/plain_log_forwarding.h"

#include <cerrno>
#include <fcntl.h>
#include <spdlog/logger.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <ward/core/profile/instance_files.h>
#include <ward/rt/error.h>
#include <ward/rt/log.h>

namespace hostwarden::startup {

namespace {

namespace fs = std::filesystem;
namespace log = ward::rt::log;

// Standard error carries nothing but these start-up notices; each is one line, written in one call.
void notice(std::string text)
{
    text.insert(0, "hostwarden: ");
    text += '\n';
    (void)::write(STDERR_FILENO, text.data(), text.size());
}

// Only the current log and one previous generation exist; the previous one is replaced. When the current log
// cannot be moved aside, this run appends to it.
void rotate(fs::path const& current, fs::path const& previous)
{
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0)
        return;
    if (::rename(current.c_str(), previous.c_str()) != 0) {
        int const saved_errno = errno;
        notice("could not rotate previous log to " + previous.string() + ": " + ward::rt::errno_text(saved_errno));
    }
}

// Creates the folder, rotates, opens and installs the log; a failure leaves the run without one.
void open_log_file(fs::path const& data_folder)
{
    auto const logs = data_folder / "logs";
    // The folder is made 0700 whatever the umask: the log names players, paths and servers.
    if (auto made = ward::core::create_private_directories(logs); !made) {
        notice("could not create log directory " + logs.string() + ": " + ward::rt::errno_text(made.error().os_code()));
        return;
    }

    auto const current = logs / "hostwarden.log";
    rotate(current, logs / "hostwarden.log.old");

    // NB: O_CLOEXEC keeps the log out of the game servers and tools the program starts. The mode keeps it the
    // operator's own.
    ward::rt::UniqueFd fd { ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) };
    if (!fd) {
        int const saved_errno = errno;
        notice("could not open log file " + current.string() + ": " + ward::rt::errno_text(saved_errno));
        return;
    }
    // A log this run appends to (it could not be rotated) may be an earlier build's, made with the umask's mode.
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != 0600)
        (void)::fchmod(fd.get(), 0600);

    // The level is fixed: no setting or environment variable changes it, and the line format has no colour.
    log::set_min_level(log::Level::Info);
    auto logger = std::make_shared<spdlog::logger>("hostwarden", std::make_shared<FdLineSink>(std::move(fd)));
    logger->set_level(spdlog::level::info);
    log::set_destination(std::move(logger));
}

} // namespace

void init_file_logging(fs::path const& data_folder)
{
    // Checked before any file work: a second set-up must not rotate the log the first one is writing.
    if (log::has_destination()) {
        notice("logging was already initialized; the earlier log destination stays in use");
        return;
    }
    open_log_file(data_folder);
    // Also without a log: spdlog's own default logger would print to standard output, in colour; forwarded
    // records of a run without a log are dropped like every other event.
    if (install_plain_log_forwarding() == PlainForwarding::AnotherLoggerInstalled)
        notice("logging was already initialized for spdlog's default logger; its records are not forwarded to the log file");
}

} // namespace hostwarden::startup
