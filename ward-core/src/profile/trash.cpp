/*
 * Deletes a profile by moving it and its runtime records into a trash folder, then prunes that
 * folder down to a fixed number of profiles. Only the profile's own move, and creating the trash
 * before it, decide whether a deletion succeeds; trouble with the records or the pruning is
 * logged. Age is taken from the modification time, which a rename leaves as it was.
 */
#include <ward/core/profile/store.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <vector>
#include <ward/core/profile/instance_files.h>
#include <ward/rt/log.h>
#include "profile/store_io.h"

namespace ward::core {

namespace fs = std::filesystem;

namespace {

using profile_files::io_failure;
using profile_files::log_target;

struct TrashedProfile {
    fs::path path;
    struct timespec modified {};
    // Parsed from the file name; prune uses it to spare the newest deletion and to name the
    // records that go with a profile.
    Uuid uuid;
};

// Oldest first, by seconds, then nanoseconds; the path breaks ties so that the order is the same
// on each run.
bool older(TrashedProfile const& a, TrashedProfile const& b)
{
    if (a.modified.tv_sec != b.modified.tv_sec)
        return a.modified.tv_sec < b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec)
        return a.modified.tv_nsec < b.modified.tv_nsec;
    return a.path < b.path;
}

// Plain files named `<uuid>.json`; anything else in the trash is neither counted nor pruned.
CoreErrorOr<std::vector<TrashedProfile>> list_trashed_profiles(fs::path const& trash)
{
    // The deleter closes the folder on each way out, including the early error returns.
    std::unique_ptr<DIR, int (*)(DIR*)> folder { ::opendir(trash.c_str()), ::closedir };
    if (!folder)
        return fail(io_failure("list", trash, errno));
    std::vector<TrashedProfile> profiles;
    for (;;) {
        errno = 0;
        auto const* entry = ::readdir(folder.get());
        if (!entry) {
            if (errno != 0)
                return fail(io_failure("list", trash, errno));
            break;
        }
        std::string_view name { entry->d_name };
        if (!name.ends_with(".json"))
            continue;
        // Drops the five characters of ".json". An older record named "<uuid>.runtime.json" passes
        // the suffix test too, but "<uuid>.runtime" is no uuid, so it is not counted as a profile.
        auto uuid = Uuid::parse(name.substr(0, name.size() - 5));
        if (!uuid)
            continue;
        auto path = trash / std::string { name };
        struct stat info {};
        // lstat looks at the name itself, so a link is passed over even if it points to a plain
        // file.
        if (::lstat(path.c_str(), &info) != 0)
            return fail(io_failure("inspect", path, errno));
        if (!S_ISREG(info.st_mode))
            continue;
        profiles.push_back({ path, info.st_mtim, *uuid });
    }
    return profiles;
}

// A file that is already absent counts as removed, since a profile need not have either kind of
// record.
CoreErrorOr<void> remove_if_present(fs::path const& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(io_failure("delete", path, errno));
    return {};
}

CoreErrorOr<void> prune(fs::path const& trash, InstanceId just_deleted)
{
    auto profiles = TRY(list_trashed_profiles(trash));
    if (profiles.size() <= trash_retention_limit)
        return {};
    std::sort(profiles.begin(), profiles.end(), older);
    // Cannot wrap around, as smaller counts returned above. If the limit were 10, 12 profiles
    // would leave an excess of 2.
    auto excess = profiles.size() - trash_retention_limit;
    for (auto const& profile : profiles) {
        if (excess == 0)
            break;
        // A profile last edited long ago sorts as the oldest even when it was deleted a moment
        // ago; without this it could be removed at once. Skipping it does not lower excess, so the
        // next oldest goes instead.
        if (profile.uuid == just_deleted.uuid())
            continue;
        if (::unlink(profile.path.c_str()) != 0)
            return fail(io_failure("delete", profile.path, errno));
        TRY_VOID(remove_if_present(trash / (profile.uuid.text() + ".runtime")));
        TRY_VOID(remove_if_present(trash / (profile.uuid.text() + ".runtime.json")));
        --excess;
    }
    return {};
}

} // namespace

// The trash lies below the instances folder, so a move is a plain rename. It replaces a trashed
// file of the same name.
CoreErrorOr<void> delete_profile(fs::path const& data_root, InstanceId id)
{
    auto trash = trash_dir(data_root);
    TRY_VOID(create_private_directories(trash));

    auto profile = profile_path(data_root, id);
    if (::rename(profile.c_str(), (trash / profile.filename()).c_str()) != 0)
        return fail(io_failure("move to the trash", profile, errno));

    for (auto const& record : { runtime_record_path(data_root, id), legacy_runtime_record_path(data_root, id) }) {
        // The profile is already in the trash by now, so a record that cannot follow is only
        // logged; a record that never existed is not worth a warning.
        if (::rename(record.c_str(), (trash / record.filename()).c_str()) != 0 && errno != ENOENT) {
            auto error = io_failure("move to the trash", record, errno);
            rt::log::warn(log_target, profile_text::record_not_trashed, { { "instance", id }, { "path", record.string() }, { "error", error } });
        }
    }

    if (auto pruned = prune(trash, id); !pruned)
        rt::log::warn(log_target, profile_text::trash_not_pruned, { { "instance", id }, { "error", pruned.error() } });
    return {};
}

} // namespace ward::core
