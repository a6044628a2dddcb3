/*
 * Finds a name not yet used in a folder by trying the plain name first and then numbered ones:
 * world, world-2, world-3.
 */
#include <ward/core/save/free_name.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <ward/core/backup/archive_format.h>
#include <ward/core/save/layout.h>

namespace ward::core::save {

CoreErrorOr<std::filesystem::path> free_name_under(std::filesystem::path const& directory, std::string_view name)
{
    for (unsigned n = 1; n <= backup::max_name_suffix; ++n) {
        auto candidate = directory / (n == 1 ? std::string(name) : fmt::format("{}-{}", name, n));
        struct stat info {};
        // lstat does not follow links, so a dangling symlink still counts as a taken name.
        if (::lstat(candidate.c_str(), &info) != 0)
            return candidate;
    }
    return fail(io_error_from_string(fmt::format("no free name left for {} under {}", name, directory.string())));
}

} // namespace ward::core::save
