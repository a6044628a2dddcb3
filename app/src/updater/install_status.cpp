/*
 * Answers what became of an update install, both while one runs and after a restart. A running
 * install is answered from memory; otherwise the marker file that launch_installer left is read,
 * deleted and compared with the running version. Deleting it on reading means that an outcome is
 * told once and later calls answer Idle.
 */
#include <cerrno>
#include <fmt/format.h>
#include <hostwarden/updater/install_state.h>
#include <hostwarden/updater/install_status.h>
#include <hostwarden/updater/installer_launch.h>
#include <hostwarden/updater/staged_installer.h>
#include <hostwarden/updater/updater_context.h>
#include <unistd.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/error.h>
#include <ward/rt/log.h>

namespace hostwarden::updater {

namespace {

namespace log = ward::rt::log;

std::string interrupted_message(InstallMarker const& marker, std::string_view running)
{
    return fmt::format("The last update (v{} to v{}) did not complete: Hostwarden restarted still on v{}, so the installer most likely did not "
                       "finish. Antivirus or a policy blocking programs in the temp folder is the usual cause. Every server was saved and "
                       "stopped before the attempt. Hostwarden will offer the update again after its next check, or install v{} by hand "
                       "from the downloads page.",
        marker.from, marker.to, running, marker.to);
}

} // namespace

// Guards the deletion of a path that was read from a file: it must be absolute, lie directly in
// the temp folder and carry the staging prefix and suffix. The length test asks for at least one
// character between those two. With /tmp as the temp folder, a file in /tmp/a fails because its
// parent is /tmp/a.
bool is_leftover_installer(std::filesystem::path const& recorded, std::filesystem::path const& temp_folder)
{
    auto name = recorded.filename().string();
    return recorded.is_absolute() && name.size() > staging_prefix.size() + staging_suffix.size() && name.starts_with(staging_prefix)
        && name.ends_with(staging_suffix) && recorded.parent_path() == temp_folder;
}

UpdateInstallStatusDto install_status(std::optional<std::filesystem::path> const& data_root, std::string_view running_version,
    std::filesystem::path const& temp_folder)
{
    // The running flag can be up before a first state was stored; Checking is the answer then.
    if (install_running().load())
        return status::Live { last_install_state().value_or(install::Checking {}) };
    if (!data_root)
        return status::Idle {};
    auto path = install_marker_path(*data_root);
    auto bytes = ward::rt::read_file(path);
    // A missing marker is the normal case, and one that can't be read is treated alike.
    if (!bytes)
        return status::Idle {};
    // Removed before it is parsed, so that a malformed marker goes too and isn't met again at the
    // next call.
    if (::unlink(path.c_str()) != 0)
        log::warn(log_target, "could not remove the install attempt marker", { { "error", ward::rt::errno_text(errno) } });
    auto marker = read_install_marker(*bytes);
    if (!marker)
        return status::Idle {};
    // The recorded installer is removed whichever way the attempt ended. One that is already gone
    // gives ENOENT, which is the wanted result and isn't logged.
    if (marker->staged_installer) {
        std::filesystem::path recorded { *marker->staged_installer };
        if (!is_leftover_installer(recorded, temp_folder))
            log::warn(log_target, "refused an invalid staged-installer ledger path", { { "path", recorded.string() } });
        else if (::unlink(recorded.c_str()) != 0 && errno != ENOENT)
            log::debug(log_target, "could not remove the recorded updater executable",
                { { "error", ward::rt::errno_text(errno) }, { "path", recorded.string() } });
    }
    // Compared as plain text. With a marker from 1.0 to 1.1, running as 1.1 gives Updated and
    // running as 1.0 gives Interrupted.
    if (marker->to == running_version) {
        log::info(log_target, "the previous launch's update completed", { { "version", std::string(running_version) } });
        return status::Updated { std::string(running_version) };
    }
    log::error(log_target, "an update was started and this launch is not the new version: the installer did not finish",
        { { "from", marker->from }, { "to", marker->to } });
    return status::Interrupted { interrupted_message(*marker, running_version) };
}

} // namespace hostwarden::updater
