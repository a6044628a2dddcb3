#include <charconv>
#include <fmt/format.h>
#include <ward/core/backup/archive_format.h>
#include <ward/core/save/quote.h>

namespace ward::core::backup {

namespace fs = std::filesystem;

std::string archive_base_name(std::string_view slug, std::string_view stamp, std::optional<std::uint64_t> buildid, InstanceId const& instance_id)
{
    std::string build = buildid ? std::to_string(*buildid) : std::string("unknown");
    return fmt::format("{}{}_{}_{}_i{}", archive_name_prefix, slug, stamp, build, uuid_simple_form(instance_id));
}

std::string archive_file_name(std::string_view base, unsigned n)
{
    return n <= 1 ? fmt::format("{}.zip", base) : fmt::format("{}-{}.zip", base, n);
}

fs::path archive_working_path(fs::path const& final_path, InstanceId const& instance_id)
{
    fs::path working = final_path;
    working += fmt::format(".{}.part", instance_id.text());
    return working;
}

std::pair<std::string, std::uint32_t> split_name_suffix(fs::path const& archive)
{
    if (!archive.has_filename())
        return { std::string(), 1 };
    std::string name = archive.filename().string();
    if (!is_valid_utf8(name))
        return { std::string(), 1 };
    if (name.size() >= 4 && name.ends_with(".zip"))
        name.resize(name.size() - 4);
    auto dash = name.rfind('-');
    if (dash != std::string::npos) {
        std::string_view digits = std::string_view(name).substr(dash + 1);
        if (!digits.empty() && digits.front() == '+')
            digits.remove_prefix(1);
        std::uint32_t value = 0;
        bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (all_digits) {
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (ec == std::errc {} && end == digits.data() + digits.size() && value >= 2)
                return { name.substr(0, dash), value };
        }
    }
    return { name, 1 };
}

std::uint64_t filetime_to_unix_ms(FileTime time)
{
    if (time < save::unix_epoch_as_file_time)
        return 0;
    std::uint64_t d = time - save::unix_epoch_as_file_time;
    return (d / 10000000ULL) * 1000ULL + (d % 10000000ULL) / 10000ULL;
}

std::string uuid_simple_form(InstanceId const& id)
{
    std::string out;
    for (char c : id.text())
        if (c != '-')
            out += c;
    return out;
}

} // namespace ward::core::backup
