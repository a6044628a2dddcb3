#include "log_targets.h"
#include <ward/proc/liveness/paths.h>
#include <ward/proc/platform.h>
#include <ward/rt/log.h>
#include <ward/rt/text.h>

namespace ward::proc {

namespace {


bool has_dot_dot(std::filesystem::path const& path)
{
    for (auto const& part : path)
        if (part == "..")
            return true;
    return false;
}

} // namespace

bool is_server_image_name(std::string_view path)
{
    auto slash = path.find_last_of('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto lower = rt::ascii_lowercase(name);
    return lower.find(server_image_marker) != std::string::npos;
}

std::optional<std::string> normalise_for_compare(std::filesystem::path const& path)
{
    if (path.empty() || has_dot_dot(path))
        return std::nullopt;
    std::filesystem::path absolute = path;
    if (path.is_relative()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (!ec)
            absolute = cwd / path;
    }
    if (has_dot_dot(absolute))
        return std::nullopt;
    std::string normal;
    for (auto const& part : absolute) {
        if (part == "/" || part == "." || part.empty())
            continue;
        normal += '/';
        normal += part.native();
    }
    return normal.empty() ? std::string { "/" } : normal;
}

std::optional<std::filesystem::path> canonicalize_strict(std::filesystem::path const& path)
{
    if (has_dot_dot(path))
        return std::nullopt;
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) {
        rt::log::warn(liveness_target, "a path could not be resolved, so nothing can be proved to live inside it",
            { { "path", path.string() }, { "error", ec.message() } });
        return std::nullopt;
    }
    return resolved;
}

bool is_strictly_inside(std::filesystem::path const& child, std::filesystem::path const& folder)
{
    auto c = normalise_for_compare(child);
    auto f = normalise_for_compare(folder);
    if (!c || !f)
        return false;
    if (*f == "/")
        return c->size() > 1;
    return c->size() > f->size() + 1 && c->starts_with(*f) && (*c)[f->size()] == '/';
}

std::optional<std::filesystem::path> image_inside_install_dir(std::filesystem::path const& image, std::filesystem::path const& install_dir)
{
    auto root = canonicalize_strict(install_dir);
    if (!root)
        return std::nullopt;
    auto canonical_image = canonicalize_strict(image);
    if (!canonical_image)
        return std::nullopt;
    if (!is_strictly_inside(*canonical_image, *root))
        return std::nullopt;
    return root;
}

} // namespace ward::proc
