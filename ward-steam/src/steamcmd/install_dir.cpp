/*
 * Checks that a server folder can be handed to SteamCMD and that it stays apart from SteamCMD's
 * own folder. Validation looks only at the path text and touches no disk, while the nesting check
 * resolves links on the file system and may block. Both folders are resolved to real paths,
 * reduced to comparable keys and compared in both directions. Folders that do not exist yet are
 * accepted, since a first install has not created them.
 */
#include <fmt/format.h>
#include <vector>
#include <ward/steam/install_dir.h>
#include <ward/steam/text.h>

namespace ward::steam {

namespace fs = std::filesystem;

// On success returns the path exactly as given, neither normalised nor resolved, ready to be used
// as a SteamCMD argument.
SteamOr<std::string> validate_install_dir(fs::path const& path)
{
    std::string const& text = path.native();
    // Replacing invalid sequences changes the text, so equality here means that the path is valid
    // UTF-8.
    if (lossy_utf8(text) != text)
        return steam_fail(SteamError::steam(fmt::format(
            "the install folder {} cannot be passed to SteamCMD because its name is not valid text. Choose a folder "
            "whose full path is valid UTF-8 text.",
            lossy_utf8(text))));
    if (!path.is_absolute())
        return steam_fail(SteamError::steam(fmt::format(
            "the install folder must be a full path, but Hostwarden was given {}. SteamCMD resolves a relative folder "
            "against its own folder, not against Hostwarden's, so the server would be installed somewhere neither of "
            "them agrees on.",
            debug_quoted(text))));
    if (text.size() >= 2 && (text.starts_with("//") || text.starts_with("\\\\")))
        return steam_fail(SteamError::steam(fmt::format(
            "the install folder {} is a network or extended-length path. Hostwarden installs servers on a local "
            "drive: use a path like /srv/hostwarden/servers/my-server.",
            debug_quoted(text))));
    // Compares whole components: /srv/a..b passes, /srv/a/../b is refused.
    for (auto const& component : path)
        if (component == "..")
            return steam_fail(SteamError::steam(fmt::format(
                "the install folder {} contains \"..\". Use the folder's real full path so Hostwarden and SteamCMD "
                "cannot disagree about where the server was installed.",
                debug_quoted(text))));
    return text;
}

// Climbs to the nearest ancestor that exists, resolves it, then puts the missing names back. If
// /srv/link points to /data and a/b is missing below it, /srv/link/a/b gives /data/a/b.
SteamOr<fs::path> resolve_install_layout(fs::path const& path)
{
    auto fail = [&](std::error_code ec) {
        return steam_fail(SteamError::steam(
            fmt::format("cannot resolve the install layout at {}: {}", path.string(), ec.message())));
    };
    std::vector<fs::path> missing;
    fs::path current = path;
    for (;;) {
        std::error_code ec;
        auto canonical = fs::canonical(current, ec);
        if (!ec) {
            // Names were collected from the deepest upwards (b, then a), so they are appended in
            // reverse.
            for (auto it = missing.rbegin(); it != missing.rend(); ++it)
                canonical /= *it;
            return canonical;
        }
        // Only a missing entry justifies climbing; a permission error or a link loop would leave
        // the real location unknown.
        if (ec != std::errc::no_such_file_or_directory)
            return fail(ec);
        auto name = current.filename();
        auto parent = current.parent_path();
        // Ends the climb at the root, or where a relative path has no parent left, so the loop
        // cannot run forever.
        if (name.empty() || parent.empty() || parent == current)
            return fail(ec);
        missing.push_back(name);
        current = parent;
    }
}

// Drops trailing slashes so that equal folders compare equal, but keeps a lone "/" for the root.
std::string layout_key(fs::path const& resolved)
{
    std::string key = resolved.native();
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

SteamOr<void> check_not_nested(fs::path const& install_dir, fs::path const& steamcmd_dir)
{
    auto install = resolve_install_layout(install_dir);
    if (!install)
        return std::unexpected(std::move(install).error());
    auto steamcmd = resolve_install_layout(steamcmd_dir);
    if (!steamcmd)
        return std::unexpected(std::move(steamcmd).error());
    auto const a = layout_key(*install);
    auto const b = layout_key(*steamcmd);
    // A shared prefix is not enough: /srv/steamcmd starts with /srv/steam, but its character at
    // index 10 is 'c', not '/', so it is a sibling. The root needs its own case because its key
    // already ends in the slash.
    auto inside = [](std::string const& inner, std::string const& outer) {
        return inner.size() > outer.size() && inner.starts_with(outer)
            && (outer == "/" || inner[outer.size()] == '/');
    };
    if (a == b || inside(a, b) || inside(b, a))
        return steam_fail(SteamError::steam(fmt::format(
            "the server install folder {} and SteamCMD folder {} must be separate, non-nested folders; either folder "
            "replacing the other would destroy a live install",
            install_dir.string(), steamcmd_dir.string())));
    return {};
}

} // namespace ward::steam
