#include <hostwarden/folders/backup_root.h>

#include <vector>

namespace hostwarden::folders {

namespace {

// NB: only '/' separates here. A backslash is an ordinary file-name character on Linux, and taking two different
// folders for one would leave the scheduler writing to the old one.
std::vector<std::string> components(std::filesystem::path const& path)
{
    std::vector<std::string> parts;
    std::string_view text { path.native() };
    if (text.starts_with('/'))
        parts.emplace_back("/");
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = std::min(text.find('/', start), text.size());
        auto part = text.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

} // namespace

std::filesystem::path effective_backup_root(appsettings::AppSettings const& settings, std::filesystem::path const& data_folder)
{
    if (settings.backup_root)
        return *settings.backup_root;
    return data_folder / "backups";
}

bool same_folder(std::filesystem::path const& a, std::filesystem::path const& b) { return components(a) == components(b); }

} // namespace hostwarden::folders
