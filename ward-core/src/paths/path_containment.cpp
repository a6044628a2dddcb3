#include <ward/core/paths/path_containment.h>

#include <algorithm>
#include <system_error>

namespace ward::core {

namespace {

std::optional<std::filesystem::path> canonical_or_nothing(std::filesystem::path const& path)
{
    if (path.empty())
        return std::nullopt;
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    return resolved;
}

// Both are canonical: absolute, no "." or ".." and no empty component, so comparing components is exact. A
// textual prefix test would put "/srv/games2" inside "/srv/games".
bool lies_inside(std::filesystem::path const& path, std::filesystem::path const& root)
{
    auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

} // namespace

std::optional<std::filesystem::path> resolve_within_any(std::filesystem::path const& path, std::span<std::filesystem::path const> roots)
{
    auto resolved = canonical_or_nothing(path);
    if (!resolved)
        return std::nullopt;
    for (auto const& root : roots) {
        // A root that cannot be resolved (an install folder that was deleted) holds nothing; the next may.
        auto resolved_root = canonical_or_nothing(root);
        if (resolved_root && lies_inside(*resolved, *resolved_root))
            return resolved;
    }
    return std::nullopt;
}

} // namespace ward::core
