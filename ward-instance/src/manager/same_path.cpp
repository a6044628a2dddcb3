#include <ward/instance/manager/same_path.h>

#include <sys/stat.h>
#include <system_error>

namespace ward::instance {

namespace fs = std::filesystem;

namespace {

fs::path canonical_or_given(fs::path const& path)
{
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    if (!error)
        return canonical;
    auto normal = path.lexically_normal();
    // "/srv/a/" and "/srv/a" name one folder.
    if (!normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    return normal;
}

} // namespace

bool is_same_path(fs::path const& a, fs::path const& b)
{
    struct stat first { };
    struct stat second { };
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return canonical_or_given(a) == canonical_or_given(b);
}

} // namespace ward::instance
