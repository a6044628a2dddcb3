#include <ward/instance/manager/slug.h>

#include <fmt/format.h>
#include <ward/core/model/validation.h>

namespace ward::instance {

namespace {

constexpr int last_variant = 9999;

void trim_trailing_dashes(std::string& text)
{
    while (!text.empty() && text.back() == '-')
        text.pop_back();
}

} // namespace

std::string slugify(std::string_view name)
{
    std::string slug;
    bool separated = false;
    // Byte by byte: every byte of a multi-byte character is a separator, and a run of them is one.
    for (char const c : name) {
        bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool const digit = c >= '0' && c <= '9';
        if (!letter && !digit) {
            separated = true;
            continue;
        }
        if (separated && !slug.empty())
            slug += '-';
        separated = false;
        slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (slug.size() > core::slug_max_bytes)
        slug.resize(core::slug_max_bytes);
    trim_trailing_dashes(slug);
    if (slug.empty())
        return "instance";
    if (core::is_reserved_device_name(slug))
        slug += "-server";
    return slug;
}

core::CoreErrorOr<std::string> unique_slug(std::string_view slug, TakenSlugs const& taken)
{
    if (!taken.contains(slug))
        return std::string { slug };
    for (int n = 2; n <= last_variant; ++n) {
        auto const suffix = fmt::format("-{}", n);
        std::string base { slug.substr(0, core::slug_max_bytes - suffix.size()) };
        trim_trailing_dashes(base);
        auto candidate = base + suffix;
        if (!taken.contains(candidate))
            return candidate;
    }
    return core::fail(core::CoreError::invalid_spec(fmt::format("cannot derive a unique slug from {}: {} variants are all taken", slug, last_variant)));
}

} // namespace ward::instance
