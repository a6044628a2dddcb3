#include "backend/linux/proc_fs.h"
#include "liveness/running_image.h"
#include "log_targets.h"

#include <array>
#include <cerrno>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/proc/liveness/liveness.h>
#include <ward/proc/liveness/paths.h>
#include <ward/rt/error.h>
#include <ward/rt/log.h>

namespace ward::proc {

namespace {


std::string file_name(std::filesystem::path const& path) { return path.filename().string(); }

/// The real, effective, saved and file-system uids of a `/proc/<pid>/status` text; nothing without its Uid line.
std::optional<std::array<uid_t, 4>> uids_of_status(std::string const& status)
{
    std::istringstream lines { status };
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("Uid:"))
            continue;
        std::istringstream fields { line.substr(4) };
        std::array<uid_t, 4> uids {};
        if (fields >> uids[0] >> uids[1] >> uids[2] >> uids[3])
            return uids;
    }
    return std::nullopt;
}

/// The uids of a process; nothing when its status is unreadable.
std::optional<std::array<uid_t, 4>> process_uids(pid_t pid)
{
    auto status = os::read_small_file("/proc/" + std::to_string(pid) + "/status");
    if (!status)
        return std::nullopt;
    return uids_of_status(*status);
}

/// The account name of a uid, or its number when it has none.
std::string account_name(uid_t uid)
{
    passwd entry {};
    passwd* found = nullptr;
    std::array<char, 1024> buffer {};
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

/// Whether only our own account may change anything in the install folder: it is ours and neither its group nor
/// others may write to it (what create and import require of an install).
bool private_to_us(std::filesystem::path const& install_root)
{
    struct stat info {};
    return ::stat(install_root.c_str(), &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/// Whether a process runs wholly as another account than ours and root: none of its uids could act as us.
bool of_another_account(std::array<uid_t, 4> const& uids)
{
    auto const self = ::geteuid();
    for (auto uid : uids)
        if (uid == self || uid == 0)
            return false;
    return true;
}

/// Who a process is, for a refusal the operator can act on: "pid 123, owner nobody, name PalServer-Linux".
std::string process_identity(pid_t pid, std::string const& comm, std::optional<std::array<uid_t, 4>> const& uids)
{
    return fmt::format("pid {}, owner {}, name {}", pid, uids ? account_name((*uids)[1]) : std::string { "unknown" }, comm);
}

} // namespace

CreationTime process_creation_time(std::uint32_t pid)
{
    if (pid == 0)
        return CreationTime::unknown();
    auto stat = os::read_proc_stat(static_cast<pid_t>(pid));
    if (!stat) {
        if (stat.error() == ESRCH) {
            rt::log::debug(liveness_target, "no process holds this id any more", { { "pid", pid } });
            return CreationTime::gone();
        }
        rt::log::warn(liveness_target, "could not open the process to read its creation time", { { "pid", pid }, { "error", rt::errno_text(stat.error()) } });
        return CreationTime::unknown();
    }
    return CreationTime::created(stat->start_tick);
}

std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) { return os::read_exe(static_cast<pid_t>(pid)); }

std::optional<std::string> current_boot_id() { return os::read_boot_id(); }

namespace {

// A record from another boot names a process that cannot be running: every process of that boot is gone.
bool from_another_boot(std::optional<std::string> const& recorded_boot_id)
{
    if (!recorded_boot_id)
        return false;
    auto now = current_boot_id();
    return now && *now != *recorded_boot_id;
}

} // namespace

PidLiveness pid_liveness(std::uint32_t pid, std::optional<std::uint64_t> recorded_start, std::optional<std::string> recorded_boot_id)
{
    if (pid == 0)
        return PidLiveness::Unknown;
    if (from_another_boot(recorded_boot_id)) {
        rt::log::debug(liveness_target, "the record was written during another boot, so the process it names is gone", { { "pid", pid } });
        return PidLiveness::Gone;
    }
    auto stat = os::read_proc_stat(static_cast<pid_t>(pid));
    if (!stat) {
        if (stat.error() == ESRCH) {
            rt::log::debug(liveness_target, "no process holds this id any more", { { "pid", pid } });
            return PidLiveness::Gone;
        }
        rt::log::warn(liveness_target, "could not open the process to check whether it is still running", { { "pid", pid }, { "error", rt::errno_text(stat.error()) } });
        return PidLiveness::Unknown;
    }
    if (auto tgid = os::read_tgid(static_cast<pid_t>(pid)); tgid && *tgid != static_cast<pid_t>(pid)) {
        rt::log::debug(liveness_target, "this id names a thread, not a process, so the process that held it is gone", { { "pid", pid }, { "process", *tgid } });
        return PidLiveness::Gone;
    }
    if (stat->is_dead()) {
        // NB: Linux keeps no exit code for a process that is not our child; a zombie has exited all the same.
        rt::log::debug(liveness_target, "the process holding this id has exited", { { "pid", pid }, { "code", "unavailable" } });
        return PidLiveness::Gone;
    }
    auto image = process_image_path(pid);
    if (!image) {
        rt::log::warn(liveness_target, "the process is alive but its image path could not be read", { { "pid", pid } });
        return PidLiveness::Unknown;
    }
    if (!is_server_image_name(image->native())) {
        rt::log::info(liveness_target, "this pid is live but belongs to another image, so the server that held it is gone", { { "pid", pid }, { "image", image->string() } });
        return PidLiveness::OtherImage;
    }
    rt::log::warn(liveness_target, "this pid is still a live Palworld server process", { { "pid", pid }, { "image", image->string() } });
    if (!recorded_start)
        return PidLiveness::LiveServer;
    auto created = process_creation_time(pid);
    switch (created.kind) {
    case CreationTime::Kind::Created: return created.value == *recorded_start ? PidLiveness::LiveServer : PidLiveness::OtherImage;
    case CreationTime::Kind::Gone: return PidLiveness::OtherImage;
    case CreationTime::Kind::Unknown: return PidLiveness::LiveServer;
    }
    return PidLiveness::LiveServer;
}

std::optional<std::filesystem::path> probe_pid_identity(std::uint32_t pid, std::uint64_t recorded_start, std::filesystem::path const& recorded_exe,
    std::filesystem::path const& install_dir, std::optional<std::string> const& recorded_boot_id)
{
    if (pid == 0)
        return std::nullopt;
    if (from_another_boot(recorded_boot_id)) {
        rt::log::info(liveness_target, "the record was written during another boot, so the process it names is gone", { { "pid", pid } });
        return std::nullopt;
    }
    auto stat = os::read_proc_stat(static_cast<pid_t>(pid));
    if (!stat) {
        rt::log::debug(liveness_target, "no process holds this id any more", { { "pid", pid } });
        return std::nullopt;
    }
    if (auto tgid = os::read_tgid(static_cast<pid_t>(pid)); tgid && *tgid != static_cast<pid_t>(pid)) {
        rt::log::debug(liveness_target, "this id names a thread, not a process, so the process that held it is gone", { { "pid", pid }, { "process", *tgid } });
        return std::nullopt;
    }
    if (stat->is_dead()) {
        rt::log::debug(liveness_target, "the process holding this id has exited", { { "pid", pid }, { "code", "unavailable" } });
        return std::nullopt;
    }
    if (stat->start_tick != recorded_start) {
        rt::log::info(liveness_target, "this pid was reissued: the process holding it is not the one we recorded",
            { { "pid", pid }, { "created", stat->start_tick }, { "start_time", recorded_start } });
        return std::nullopt;
    }
    auto image = process_image_path(pid);
    if (!image) {
        rt::log::warn(liveness_target, "the process is alive but its image path could not be read", { { "pid", pid } });
        return std::nullopt;
    }
    if (!is_server_image_name(image->native())) {
        rt::log::warn(liveness_target, "this pid is live but does not run a server image", { { "pid", pid }, { "image", image->string() } });
        return std::nullopt;
    }
    auto recorded_name = file_name(recorded_exe);
    if (recorded_name.empty() || file_name(*image) != recorded_name) {
        rt::log::warn(liveness_target, "this pid runs a different server binary than the record for it names",
            { { "pid", pid }, { "image", image->string() }, { "recorded", recorded_exe.string() } });
        return std::nullopt;
    }
    auto root = image_inside_install_dir(*image, install_dir);
    if (!root) {
        rt::log::warn(liveness_target, "this pid runs a server image from outside the install directory it is claimed for",
            { { "pid", pid }, { "image", image->string() }, { "install_dir", install_dir.string() } });
        return std::nullopt;
    }
    return root;
}

std::optional<bool> is_pid_elevated(std::uint32_t pid)
{
    if (pid == 0)
        return std::nullopt;
    auto status = os::read_small_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) {
        rt::log::info(liveness_target, "could not open the process to check its privilege", { { "pid", pid }, { "error", rt::errno_text(status.error()) } });
        return std::nullopt;
    }
    if (auto uids = uids_of_status(*status))
        return (*uids)[1] == 0; // The effective uid.
    rt::log::warn(liveness_target, "could not read the elevation of a live process", { { "pid", pid }, { "error", "no Uid line" } });
    return std::nullopt;
}

bool process_is_elevated() { return ::geteuid() == 0; }

namespace {

/// Whether the process seen as `seen` no longer runs: no process holds its id, it is a zombie or exiting, or the
/// id now names a later process.
bool gone_since(pid_t pid, os::ProcStat const& seen)
{
    auto again = os::read_proc_stat(pid);
    if (!again)
        return again.error() == ESRCH || again.error() == ENOENT;
    return again->is_dead() || again->is_exiting() || again->start_tick != seen.start_tick;
}

/// Whether an image deleted or replaced under its running process ran from inside `root`, judged by the path it
/// was last linked at; nothing while the image is still linked or that path cannot be put in a normal form.
std::optional<bool> deleted_image_ran_inside(pid_t pid, std::filesystem::path const& root)
{
    auto ran_from = os::read_deleted_exe(pid);
    if (!ran_from)
        return std::nullopt;
    std::error_code unresolved;
    auto const where = std::filesystem::weakly_canonical(*ran_from, unresolved);
    if (unresolved)
        return std::nullopt;
    return is_strictly_inside(where, root);
}

/// The mount namespace of a process for a log event: "ours", "its own" or "unknown".
std::string_view mount_namespace_word(pid_t pid)
{
    auto shared = shares_our_mount_namespace(pid);
    return !shared ? "unknown" : *shared ? "ours" : "its own";
}

} // namespace

std::expected<std::optional<std::uint32_t>, std::string> find_running_server(std::filesystem::path const& install_dir)
{
    return find_running_server(install_dir, [](std::uint32_t) {});
}

std::expected<std::optional<std::uint32_t>, std::string> find_running_server(std::filesystem::path const& install_dir, BetweenImageReads const& between_reads)
{
    // A folder that does not exist has no server running from it.
    struct stat st {};
    if (::stat(install_dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return std::optional<std::uint32_t> {};
    auto root = canonicalize_strict(install_dir);
    if (!root)
        return std::unexpected(fmt::format("could not resolve install directory {} for the process-table check", install_dir.string()));
    auto pids = os::list_pids();
    if (!pids)
        return std::unexpected(fmt::format("the process table could not be read: {}", rt::errno_text(pids.error())));
    bool const install_private = private_to_us(*root);
    for (auto pid : *pids) {
        auto stat = os::read_proc_stat(pid);
        if (!stat || stat->is_dead())
            continue; // Gone meanwhile, or a zombie, which runs nothing.
        // NB: the kernel cuts the command name to 15 bytes; "PalServer-Linux-Shipping" shows as "PalServer-Linux".
        if (!is_server_image_name(stat->comm))
            continue;
        auto image = process_image_path(static_cast<std::uint32_t>(pid));
        // An image deleted or replaced under its running process still says where it ran from: an install updated
        // under its server (this install's server, still running), or one removed altogether (no other install's).
        if (auto inside = image ? std::nullopt : deleted_image_ran_inside(pid, *root)) {
            if (*inside)
                return static_cast<std::uint32_t>(pid);
            continue;
        }
        if (!image) {
            // A process that is exiting loses its image before it becomes a zombie; it runs nothing any more.
            if (gone_since(pid, *stat))
                continue;
            // NB: the image of another account's process is hidden from us. When that account can change nothing
            // in our private install, its process is not this install's server, whatever it is called.
            auto uids = process_uids(pid);
            if (install_private && uids && of_another_account(*uids)) {
                rt::log::debug(liveness_target, "a server-named process of another account cannot reach this install; it is not its server",
                    { { "pid", pid }, { "owner", account_name((*uids)[1]) }, { "install_dir", root->string() } });
                continue;
            }
            return std::unexpected(fmt::format("server-named process {} has an unreadable image path ({})", pid, process_identity(pid, stat->comm, uids)));
        }
        between_reads(static_cast<std::uint32_t>(pid));
        auto unreadable = [&] {
            return fmt::format("server-named process {} has an unreadable image path ({}, image {})", pid, process_identity(pid, stat->comm, process_uids(pid)),
                image->string());
        };
        // The very file the process runs, as the kernel holds it, whatever its path names in this mount namespace.
        auto running = running_image_identity(pid);
        if (!running) {
            if (gone_since(pid, *stat))
                continue;
            return std::unexpected(unreadable());
        }
        // Its path decides where it runs from only where it leads here to that very file.
        if (auto canonical = canonicalize_strict(*image); canonical && file_identity_at(*canonical) == *running) {
            if (is_strictly_inside(*canonical, *root))
                return static_cast<std::uint32_t>(pid);
            continue;
        }
        // The path leads nowhere here, or to another file: the process ended or its folder went while it was read,
        // or it runs in a mount namespace of its own. It is this install's server only if it runs one of its files.
        if (gone_since(pid, *stat))
            continue;
        if (auto inside = deleted_image_ran_inside(pid, *root)) {
            if (*inside)
                return static_cast<std::uint32_t>(pid);
            continue;
        }
        auto held = install_tree_holds(*root, *running);
        if (!held) {
            rt::log::warn(liveness_target, "the install could not be searched for the file a server-named process runs",
                { { "pid", pid }, { "image", image->string() }, { "error", held.error() } });
            return std::unexpected(unreadable());
        }
        if (*held)
            return static_cast<std::uint32_t>(pid);
        rt::log::debug(liveness_target, "a server-named process runs no file of this install; it is not its server",
            { { "pid", pid }, { "image", image->string() }, { "mount_namespace", std::string { mount_namespace_word(pid) } }, { "install_dir", root->string() } });
    }
    return std::optional<std::uint32_t> {};
}

} // namespace ward::proc
