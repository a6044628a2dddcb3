/*
 * Formats byte counts for display and parses unsigned decimal numbers, answering nullopt rather
 * than a partial or wrapped value.
 */
#include <charconv>
#include <climits>
#include <fmt/format.h>
#include <ward/rt/text.h>

namespace ward::rt {

// Units step by 1024, so 1536 gives "1.5 KB".
std::string byte_size_text(std::uint64_t bytes)
{
    auto const n = static_cast<double>(bytes);
    if (n >= 1073741824.0)
        return fmt::format("{:.1f} GB", n / 1073741824.0);
    if (n >= 1048576.0)
        return fmt::format("{:.1f} MB", n / 1048576.0);
    if (n >= 1024.0)
        return fmt::format("{:.1f} KB", n / 1024.0);
    return fmt::format("{} bytes", bytes);
}

std::optional<std::uint64_t> parse_u64(std::string_view text)
{
    // from_chars takes no plus sign, so one is removed here; a second fails the digit check.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Catches overflow: 18446744073709551616 is all digits but does not fit.
    if (ec != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text)
{
    auto value = parse_u64(text);
    // Refuses 4294967296, which the cast would turn into 0.
    if (!value || *value > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

} // namespace ward::rt
