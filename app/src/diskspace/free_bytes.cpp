#include <hostwarden/diskspace/free_bytes.h>

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <ward/rt/text.h>

namespace hostwarden::diskspace {

namespace fs = std::filesystem;

namespace {

// The folder itself when it exists, else the nearest ancestor that does. Only a component that is not there
// (or not a folder) moves the walk up: a folder that cannot be looked at may be a mount of its own, and measuring
// its parent would report a disk the install might not land on.
std::optional<fs::path> nearest_existing(fs::path const& folder)
{
    for (fs::path current = folder;;) {
        struct stat info { };
        if (::stat(current.c_str(), &info) == 0)
            return current;
        if (errno != ENOENT && errno != ENOTDIR)
            return std::nullopt;
        auto parent = current.parent_path();
        if (parent == current || parent.empty())
            return std::nullopt;
        current = std::move(parent);
    }
}

} // namespace

std::optional<std::uint64_t> free_bytes(fs::path const& folder)
{
    if (!folder.is_absolute())
        return std::nullopt;
    auto measured = nearest_existing(folder);
    if (!measured)
        return std::nullopt;
    struct statvfs volume { };
    if (::statvfs(measured->c_str(), &volume) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
}

std::optional<std::string> check_install_free_space(fs::path const& install_dir, FreeBytesProbe const& probe)
{
    auto const available = probe ? probe(install_dir) : std::nullopt;
    if (!available || *available >= min_free_bytes)
        return std::nullopt;
    return fmt::format("Not enough free disk space to install here: {} free, but a Palworld dedicated server needs roughly {} for the download "
                       "and its own working files. Free up space, or choose a different install root.",
                       ward::rt::byte_size_text(*available), ward::rt::byte_size_text(min_free_bytes));
}

} // namespace hostwarden::diskspace
