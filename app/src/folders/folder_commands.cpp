/*
 * Finds system programs, names the app's folders and shows a path in the file manager.
 * reveal_blocking accepts a path only if it exists and resolves inside one of the given roots,
 * which reveal_roots builds from the data folder and the install folders. It makes blocking calls,
 * so it should not run on an event loop's thread.
 */
#include <hostwarden/folders/folder_commands.h>

#include <fmt/format.h>
#include <hostwarden/error/cmd_err.h>
#include <sys/stat.h>
#include <ward/core/paths/path_containment.h>
#include <unistd.h>

namespace hostwarden::folders {

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(error::to_cmd_err("path_reveal", text)); }

} // namespace

std::optional<std::filesystem::path> system_program_path(std::string_view name)
{
    // The folders are fixed and tried in order, without consulting PATH. A link to a program
    // counts, since stat follows it, but a directory or a file we may not execute does not.
    for (char const* folder : { "/usr/bin", "/bin", "/usr/local/bin" }) {
        auto candidate = std::filesystem::path { folder } / name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::string data_folder_path(std::filesystem::path const& data_root) { return data_root.string(); }

std::string logs_dir(std::filesystem::path const& data_root) { return (data_root / "logs").string(); }

std::vector<std::filesystem::path> reveal_roots(std::filesystem::path const& data_root, std::vector<ward::core::InstanceSpec> const& instances)
{
    std::vector<std::filesystem::path> roots { data_root };
    for (auto const& instance : instances)
        roots.push_back(instance.install_dir);
    return roots;
}

std::expected<void, std::string> reveal_blocking(std::string const& path_text, std::vector<std::filesystem::path> const& roots,
                                                 FileManager& file_manager)
{
    std::filesystem::path path { path_text };
    struct stat info {};
    if (path_text.empty() || ::stat(path.c_str(), &info) != 0)
        return refuse(fmt::format("{} does not exist", path_text));
    auto resolved = ward::core::resolve_within_any(path, roots);
    if (!resolved)
        return refuse(fmt::format("{} is outside Hostwarden's data folder and every managed install directory", path_text));

    // The file manager gets the resolved path, the one that passed the containment test, not the
    // text from the caller. A file is shown in its folder rather than opened.
    auto opened = S_ISDIR(info.st_mode) ? file_manager.open_folder(*resolved) : file_manager.show_item(*resolved);
    if (!opened)
        return refuse(opened.error().message);
    return {};
}

} // namespace hostwarden::folders
