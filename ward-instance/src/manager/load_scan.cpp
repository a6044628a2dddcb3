/*
 * Turns the profile files under the data root into specs and works out the state an instance
 * starts in. The scan fails as a whole only when the folder cannot be listed; a profile that does
 * not parse, or whose slug another id also claims, is set aside in skipped with its error while
 * the others load. The remaining functions work on single results: they raise a memory threshold
 * that is too low, recover an id from a file name, and choose between Stopped, NotInstalled and
 * Broken by looking at the disk.
 */
#include <ward/instance/manager/load_scan.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <ward/core/profile/store.h>
#include <ward/rt/log.h>

namespace ward::instance {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view store_target = "ward_core::profile::store";
constexpr std::string_view load_registry_target = "ward_core::manager::registry";

bool ends_with(std::string_view text, std::string_view end) { return text.size() >= end.size() && text.substr(text.size() - end.size()) == end; }

/// The names of the folder's entries, sorted; an entry that cannot be read fails the whole listing.
core::CoreErrorOr<std::vector<std::string>> entry_names(fs::path const& folder)
{
    // The deleter closes the folder on each way out and is not run when opendir returned null.
    std::unique_ptr<DIR, int (*)(DIR*)> listing { ::opendir(folder.c_str()), ::closedir };
    if (!listing) {
        // errno is copied at once because the formatting below may overwrite it.
        int const saved = errno;
        return core::fail(core::CoreError::io(fmt::format("could not list {}: {}", folder.string(), std::strerror(saved)), saved));
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // Clearing it before each call is what lets the check below tell the two apart.
        errno = 0;
        auto const* entry = ::readdir(listing.get());
        if (!entry) {
            if (int const saved = errno; saved != 0)
                return core::fail(core::CoreError::io(fmt::format("could not read an entry of {}: {}", folder.string(), std::strerror(saved)), saved));
            break;
        }
        std::string_view const name { entry->d_name };
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    // readdir gives no fixed order; sorting keeps the order of specs, skipped entries and warnings
    // the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

core::CoreErrorOr<ScannedProfiles> scan_stored_profiles(fs::path const& data_root)
{
    auto const folder = data_root / "instances";
    ScannedProfiles scanned;
    struct stat info {};
    // A data root without an instances folder gives an empty scan, not an error.
    if (::stat(folder.c_str(), &info) != 0)
        return scanned;
    auto names = entry_names(folder);
    if (!names)
        return core::fail(std::move(names).error());

    // Parsed specs wait here because a shared slug shows only once all the files have been read.
    std::vector<std::pair<fs::path, core::InstanceSpec>> parsed;
    for (auto const& name : *names) {
        auto path = folder / name;
        // lstat does not follow links, so a symbolic link is passed over even if it points to a
        // profile. "x.runtime.json" also has the extension ".json" and therefore needs a test of
        // its own. Entries dropped here are not recorded in skipped.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || path.extension() != ".json" || ends_with(name, ".runtime.json"))
            continue;
        auto profile = core::parse_stored_profile(path);
        if (!profile) {
            // Logged first, because the next line moves both the path and the error away.
            rt::log::warn(store_target, "skipping corrupt instance profile", { { "path", path.string() }, { "error", profile.error() } });
            scanned.skipped.emplace_back(std::move(path), std::move(profile).error());
            continue;
        }
        parsed.emplace_back(std::move(path), std::move(profile->profile.spec));
    }

    // Sets of ids count distinct claimants: two files with the same slug and the same id are one
    // claim.
    std::map<std::string, std::set<core::InstanceId>> claims;
    for (auto const& [path, spec] : parsed)
        claims[spec.slug].insert(spec.id);
    for (auto& [path, spec] : parsed) {
        // No claimant wins a shared slug: if two ids both use "alpha", both profiles are set
        // aside. The counts were completed beforehand, so moving specs out in this loop does not
        // change them.
        if (claims[spec.slug].size() < 2) {
            scanned.specs.push_back(std::move(spec));
            continue;
        }
        auto error = core::CoreError::invalid_spec(fmt::format("{}: slug {} is also claimed by another stored instance", path.string(), spec.slug));
        rt::log::warn(store_target, "skipping stored profile with a duplicate backup namespace",
            { { "path", path.string() }, { "instance", spec.id }, { "slug", spec.slug }, { "error", error } });
        scanned.skipped.emplace_back(std::move(path), std::move(error));
    }
    return scanned;
}

void apply_memory_floor(std::vector<core::InstanceSpec>& specs)
{
    for (auto& spec : specs) {
        // A spec without a threshold stays without one, and a value equal to the floor is kept.
        if (!spec.rss_restart_mb || *spec.rss_restart_mb >= memory_restart_floor_mb)
            continue;
        // The warning comes before the assignment so that it carries the stored value. Only the
        // spec in memory is changed here.
        rt::log::warn(load_registry_target,
            "this profile's memory restart threshold is below the floor and would restart the server continuously; using the floor instead",
            { { "instance", spec.id }, { "slug", spec.slug }, { "stored_rss_restart_mb", *spec.rss_restart_mb } });
        spec.rss_restart_mb = memory_restart_floor_mb;
    }
}

core::InstanceId skipped_profile_id(fs::path const& path)
{
    // stem drops only the last extension, so "abc.json" is parsed as "abc".
    auto const stem = path.stem().string();
    if (auto id = core::InstanceId::parse(stem))
        return *id;
    // A name that is not an id gives the default-constructed one; the return value carries no
    // other sign of the failure.
    return core::InstanceId {};
}

InstanceState initial_instance_state(core::InstanceSpec const& spec, std::optional<std::string> const& quarantine, core::SteamOps* steam)
{
    // A quarantine reason settles the state before the disk is looked at.
    if (quarantine)
        return InstanceState::broken(*quarantine);
    auto const& dir = spec.install_dir;
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0) {
        // Without a Steam integration an error is made up here, so the instance takes the same
        // path as one with an unreadable manifest and starts Broken.
        auto installed = steam ? steam->installed_buildid(dir) : core::fail(core::CoreError::steam("no SteamCMD integration is configured"));
        // A build id means Stopped; a successful lookup that finds none means NotInstalled. Only a
        // failed lookup falls through to Broken.
        if (installed)
            return *installed ? InstanceState::stopped() : InstanceState::not_installed();
        rt::log::warn(load_registry_target, "the install directory is readable but its Steam manifest is not; publishing Broken with the repair reason",
            { { "instance", spec.id }, { "install_dir", dir.string() }, { "error", installed.error() } });
        return InstanceState::broken(fmt::format(
            "Hostwarden can see this server's folder, but the Steam file that records what is installed there is unreadable or damaged — usually an "
            "install that was interrupted, or a disk that dropped part of it. Install runs a repair: it re-downloads only what is missing or broken "
            "and leaves your saved worlds alone. (folder: {}; {})",
            dir.string(), installed.error().text()));
    }
    // Saved because the stat calls on the ancestors below overwrite errno, and the final message
    // must report the install directory's own error.
    int const own_errno = errno;
    if (own_errno == ENOENT) {
        // Missing: an ancestor that can be looked at means the folder simply is not there yet.
        for (auto ancestor = dir.parent_path(); !ancestor.empty(); ancestor = ancestor.parent_path()) {
            // For a missing /srv/games/one, an existing /srv/games is enough to answer
            // NotInstalled; if that is missing too, /srv is tried next.
            if (::stat(ancestor.c_str(), &info) == 0)
                return InstanceState::not_installed();
            // Any other error means that this level cannot be examined, so it is not known that
            // the folder is really absent, and the result is Broken.
            if (errno != ENOENT)
                break;
            // The root is its own parent, so without this check the walk would never end if the
            // root itself were reported missing.
            if (ancestor == ancestor.parent_path())
                break;
        }
    }
    auto const error = core::CoreError::io_errno(own_errno);
    rt::log::warn(load_registry_target, "install directory unreachable; publishing Broken rather than NotInstalled",
        { { "instance", spec.id }, { "install_dir", dir.string() }, { "error", error } });
    return InstanceState::broken(fmt::format(
        "Hostwarden cannot reach this server's folder, so it cannot tell whether the server files are still there. The drive is usually unplugged, "
        "offline, or back under a different letter — reconnect it and restart Hostwarden. Do not reinstall until you have: that would download the "
        "whole server again, somewhere else. (folder: {}; {})",
        dir.string(), error.text()));
}

} // namespace ward::instance
