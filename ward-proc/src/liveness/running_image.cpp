#include "liveness/running_image.h"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <ward/core/paths/pinned_tree.h>
#include <ward/rt/error.h>

namespace ward::proc {

namespace {

std::expected<FileIdentity, int> identity_of(std::filesystem::path const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(errno);
    return FileIdentity { info.st_dev, info.st_ino };
}

std::filesystem::path proc_entry(pid_t pid, char const* name) { return std::filesystem::path { "/proc" } / std::to_string(pid) / name; }

} // namespace

std::expected<FileIdentity, int> running_image_identity(pid_t pid) { return identity_of(proc_entry(pid, "exe")); }

std::optional<FileIdentity> file_identity_at(std::filesystem::path const& path)
{
    auto identity = identity_of(path);
    return identity ? std::optional { *identity } : std::nullopt;
}

std::optional<bool> shares_our_mount_namespace(pid_t pid)
{
    auto ours = identity_of("/proc/self/ns/mnt");
    auto theirs = identity_of(proc_entry(pid, "ns/mnt"));
    if (!ours || !theirs)
        return std::nullopt;
    return *ours == *theirs;
}

std::expected<bool, std::string> install_tree_holds(std::filesystem::path const& root, FileIdentity image)
{
    using core::paths::TreeEntryKind;
    using core::paths::Visit;
    auto tree = core::paths::PinnedTree::open(root);
    if (!tree)
        return std::unexpected(fmt::format("{} could not be opened to look for the image ({})", root.string(), rt::errno_text(tree.error().error)));
    bool found = false;
    auto walked = tree->walk(
        [&](core::paths::TreeEntry const& entry, int) {
            if (entry.kind == TreeEntryKind::Folder)
                return Visit::Take;
            if (entry.kind == TreeEntryKind::File && FileIdentity { entry.info.st_dev, entry.info.st_ino } == image) {
                found = true;
                return Visit::Stop;
            }
            return Visit::Skip;
        },
        core::paths::MountPoints::Walk);
    if (found)
        return true;
    if (!walked)
        return std::unexpected(fmt::format("{} could not be searched for the image (at {}: {})", root.string(),
            tree->path_of(walked.error().relative).string(), walked.error().error ? rt::errno_text(walked.error().error) : std::string { "it changed while it was read" }));
    return false;
}

} // namespace ward::proc
