/*
 * Judges folders: whether a path can take an install, whether a folder already holds a server, and
 * which managed instance owns it. Refusals come back as errors with text meant for the user, and a
 * look that fails refuses too instead of passing for an empty folder. The check for an existing
 * server tries the saved world, the Steam manifests, the server programs and the binaries folder
 * in turn, ending at the first hit. The disk is only read, but the calls block.
 */
#include <ward/instance/manager/install_folder_checks.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <ward/instance/manager/same_path.h>
#include <ward/proc/platform.h>

namespace ward::instance {

namespace fs = std::filesystem;

namespace {

// Order matters: the import's error message names the first entry as the program it missed.
constexpr std::array server_programs {
    ServerProgramName { proc::server_executables.launcher, ServerPlatform::Linux },
    ServerProgramName { proc::server_executables.shipping, ServerPlatform::Linux },
    ServerProgramName { "PalServer.exe", ServerPlatform::Windows },
};

// For a look that failed for another reason than the thing being absent, when nothing can be said
// about what the folder holds.
core::CoreError could_not_inspect(std::string_view error, fs::path const& folder)
{
    return core::CoreError::invalid_spec(
        fmt::format("Hostwarden could not inspect this folder, so it will not install over it: {} (folder: {})", error, folder.string()));
}

core::CoreError already_a_server(fs::path const& folder, std::string_view what)
{
    return core::CoreError::invalid_spec(fmt::format(
        "There is already a Palworld server in {} — Hostwarden will not build a new one on top of it, because the two would share one world "
        "save and overwrite each other's settings. To take over the server that is already there, use Import instead. To start a genuinely "
        "fresh one, pick a different server name or a different install folder. (found {})",
        folder.string(), what));
}

// "appmanifest_1.acf" passes, "appmanifest_1.acf.tmp" does not.
bool is_app_manifest(std::string_view name) { return name.starts_with("appmanifest_") && name.ends_with(".acf"); }

/// The first app manifest in `steamapps`; none when the folder is missing or holds none.
core::CoreErrorOr<std::optional<std::string>> find_app_manifest(fs::path const& steamapps)
{
    std::error_code error;
    fs::directory_iterator entries { steamapps, error };
    // Has to be told apart from other errors: a folder without `steamapps` is a plain "none",
    // while one that cannot be opened is a failure.
    if (error == std::errc::no_such_file_or_directory)
        return std::nullopt;
    if (error)
        return core::fail(could_not_inspect(error.message(), steamapps));
    for (auto it = entries; it != fs::directory_iterator {}; it.increment(error)) {
        if (error)
            break;
        auto name = it->path().filename().string();
        // Directory order is not fixed, so with several manifests the one named may differ between
        // runs; one is enough to refuse.
        if (is_app_manifest(name))
            return name;
    }
    // NB: a failed step ends a directory_iterator for good; an entry that could not be read is a failure here,
    // since a manifest behind it would go unseen.
    if (error)
        return core::fail(could_not_inspect(error.message(), steamapps));
    return std::nullopt;
}

} // namespace

// The span views a constant with static storage, so callers may keep it.
std::span<ServerProgramName const> server_program_names() { return server_programs; }

// Tests the path's form and its root, not the folder itself, which may not exist yet.
core::CoreErrorOr<void> validate_install_folder(fs::path const& path)
{
    if (!path.is_absolute()) {
        return core::fail(core::CoreError::invalid_spec(fmt::format(
            "The install folder needs to be a full path on an existing drive. \"{}\" is a relative path, so there is no way to tell which drive the server would end up on.",
            path.string())));
    }
    // For "/srv/palworld" the root is "/".
    auto const root = path.root_path();
    struct stat info { };
    if (!root.empty() && ::stat(root.c_str(), &info) != 0) {
        return core::fail(core::CoreError::invalid_spec(fmt::format(
            "Hostwarden cannot see {}, so it cannot install a server there. Plug that drive back in, or pick a folder on a drive that shows up "
            "in the file manager — the install folder has to be a full path on an existing drive. (asked for: {})",
            root.string(), path.string())));
    }
    return {};
}

// Three answers: there, certainly not there, or an error. A permission error must not read as
// false, or a server behind it would be missed.
core::CoreErrorOr<bool> path_exists_checked(fs::path const& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) == 0)
        return true;
    // Saved at once, because later calls may overwrite errno before the message is built.
    int const saved = errno;
    if (saved == ENOENT)
        return false;
    return core::fail(could_not_inspect(std::error_code { saved, std::generic_category() }.message(), path));
}

core::CoreErrorOr<void> inspect_install_folder(fs::path const& folder)
{
    auto world = path_exists_checked(folder / "Pal" / "Saved" / "SaveGames");
    if (!world)
        return core::fail(std::move(world).error());
    if (*world)
        return core::fail(already_a_server(folder, "a saved world (Pal/Saved/SaveGames)"));

    auto manifest = find_app_manifest(folder / "steamapps");
    if (!manifest)
        return core::fail(std::move(manifest).error());
    // The outer result was checked above; this tests the optional inside it.
    if (*manifest)
        return core::fail(already_a_server(folder, fmt::format("a Steam install ({})", **manifest)));

    // Either platform's server: a Windows install copied here would share its world with ours just the same.
    for (auto const& program : server_programs) {
        auto found = path_exists_checked(folder / program.path);
        if (!found)
            return core::fail(std::move(found).error());
        if (*found)
            return core::fail(already_a_server(folder, fmt::format("a Palworld server executable ({})", program.path)));
    }

    // Catches an install that has its binaries folder but none of the listed programs.
    auto binaries = path_exists_checked(folder / "Pal" / "Binaries");
    if (!binaries)
        return core::fail(std::move(binaries).error());
    if (*binaries)
        return core::fail(already_a_server(folder, "a Palworld server executable (Pal/Binaries)"));
    return {};
}

// The map is keyed by id, so this walks the entries and asks is_same_path about each. The pointer
// leads into `entries` and is good only while the caller keeps that map and entry.
InstanceEntry const* find_instance_by_install_dir(std::map<core::InstanceId, InstanceEntry> const& entries, fs::path const& install_dir)
{
    for (auto const& [id, entry] : entries)
        if (is_same_path(entry.spec.install_dir, install_dir))
            return &entry;
    return nullptr;
}

} // namespace ward::instance
