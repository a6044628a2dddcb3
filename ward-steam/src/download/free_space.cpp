/*
 * Measures the free space of the volume behind a path and refuses work that needs more than is
 * there. The check walks up from the target to the nearest path that exists, hands it to the
 * supplied probe and compares the answer with the requirement.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <ward/rt/log.h>
#include <ward/steam/download/free_space.h>

namespace ward::steam {

namespace fs = std::filesystem;

SteamOr<std::uint64_t> system_free_space(fs::path const& path)
{
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return steam_fail(SteamError::io_errno(errno));
    // f_bavail counts blocks open to unprivileged users in units of f_frsize, so 1000 blocks of
    // 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

SteamOr<void> ensure_free_space(fs::path const& path, std::uint64_t required, std::string_view purpose,
    FreeSpaceProbe const& probe)
{
    fs::path measured = path;
    for (fs::path current = path; !current.empty();) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            measured = current;
            break;
        }
        auto parent = current.parent_path();
        // The root is its own parent, so without this test the walk would not end.
        if (parent == current)
            break;
        current = parent;
    }
    auto available = probe(measured);
    if (!available) {
        rt::log::warn("ward_steam::download",
            fmt::format("could not measure free space before {}; the write itself remains the final authority", purpose),
            { { "path", path.string() }, { "error", available.error().text() } });
        return {};
    }
    if (*available >= required)
        return {};
    return steam_fail(SteamError::download(fmt::format(
        "not enough free disk space on the volume holding {} for {}: {} bytes are available, but {} bytes of headroom "
        "are required. Free space and try again; nothing was changed",
        path.string(), purpose, *available, required)));
}

} // namespace ward::steam
