#include <algorithm>
#include <array>
#include <hostwarden/reporter/crash_report.h>
#include <ward/core/model/uuid.h>
#include <ward/rt/json.h>
#include <ward/rt/utf8.h>

namespace hostwarden::reporter {

namespace {

using ward::rt::json::Json;

constexpr std::array<std::string_view, 12> report_keys { "schema", "app_version", "channel", "os", "os_version", "arch", "kind", "message",
                                   "context", "log_tail", "install_id", "reported_at" };

ward::rt::Error unreadable(std::string_view why)
{
    return ward::rt::Error::with_message(fmt::format("The pending crash report is not a report this build reads: {}.", why));
}

ward::rt::ErrorOr<std::string> required_text(Json const& document, char const* key)
{
    auto const found = document.find(key);
    if (found == document.end())
        return std::unexpected(unreadable(fmt::format("{} is missing", key)));
    if (!found->is_string())
        return std::unexpected(unreadable(fmt::format("{} is not a string", key)));
    return found->get<std::string>();
}

ward::rt::ErrorOr<std::optional<std::string>> optional_text(Json const& document, char const* key)
{
    auto const found = document.find(key);
    if (found == document.end() || found->is_null())
        return std::optional<std::string> {};
    if (!found->is_string())
        return std::unexpected(unreadable(fmt::format("{} is neither a string nor null", key)));
    return std::optional<std::string> { found->get<std::string>() };
}

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr CivilDate civil_from_days(std::int64_t days)
{
    days += 719468;
    std::int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
    auto const doe = static_cast<unsigned>(days - era * 146097);
    unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t const year = static_cast<std::int64_t>(yoe) + era * 400;
    unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned const mp = (5 * doy + 2) / 153;
    unsigned const day = doy - (153 * mp + 2) / 5 + 1;
    unsigned const month = mp < 10 ? mp + 3 : mp - 9;
    return { month <= 2 ? year + 1 : year, month, day };
}

} // namespace

std::string render_crash_report(CrashReport const& report)
{
    std::string out;
    out.reserve(256 + report.message.size() + (report.log_tail ? report.log_tail->size() + report.log_tail->size() / 8 : 0));
    auto text_field = [&](std::string_view key, std::string_view value) {
        append_raw(out, ",\"");
        append_raw(out, key);
        append_raw(out, "\":");
        append_json_string(out, value);
    };
    auto nullable_field = [&](std::string_view key, std::optional<std::string> const& value) {
        if (value) {
            text_field(key, *value);
            return;
        }
        append_raw(out, ",\"");
        append_raw(out, key);
        append_raw(out, "\":null");
    };
    append_raw(out, fmt::format("{{\"schema\":{}", report.schema));
    text_field("app_version", report.app_version);
    text_field("channel", report.channel);
    text_field("os", report.os);
    text_field("os_version", report.os_version);
    text_field("arch", report.arch);
    text_field("kind", report.kind);
    text_field("message", report.message);
    nullable_field("context", report.context);
    nullable_field("log_tail", report.log_tail);
    nullable_field("install_id", report.install_id);
    text_field("reported_at", report.reported_at);
    out.push_back('}');
    return out;
}

ward::rt::ErrorOr<CrashReport> read_crash_report(std::string_view bytes)
{
    auto parsed = ward::rt::json::parse(bytes, ward::rt::json::Duplicates::Refuse);
    if (!parsed)
        return std::unexpected(unreadable(parsed.error().message));
    auto const& document = *parsed;
    if (!document.is_object())
        return std::unexpected(unreadable("it is not a JSON object"));
    for (auto const& [key, value] : document.items())
        if (std::ranges::find(report_keys, std::string_view { key }) == report_keys.end())
            return std::unexpected(unreadable(fmt::format("the key {} is not part of a report", key)));

    CrashReport report;
    auto const schema = document.find("schema");
    if (schema == document.end())
        return std::unexpected(unreadable("schema is missing"));
    auto number = ward::rt::json::to_integer<std::uint32_t>(*schema, "schema");
    if (!number)
        return std::unexpected(unreadable(number.error().message));
    report.schema = *number;

    auto take = [&](char const* key, std::string& into) -> ward::rt::ErrorOr<void> {
        auto value = required_text(document, key);
        if (!value)
            return std::unexpected(std::move(value).error());
        into = std::move(*value);
        return {};
    };
    for (auto [key, into] : { std::pair { "app_version", &report.app_version }, std::pair { "channel", &report.channel },
                              std::pair { "os", &report.os }, std::pair { "os_version", &report.os_version },
                              std::pair { "arch", &report.arch }, std::pair { "kind", &report.kind },
                              std::pair { "message", &report.message }, std::pair { "reported_at", &report.reported_at } })
        if (auto taken = take(key, *into); !taken)
            return std::unexpected(std::move(taken).error());
    for (auto [key, into] : { std::pair { "context", &report.context }, std::pair { "log_tail", &report.log_tail },
                              std::pair { "install_id", &report.install_id } }) {
        auto value = optional_text(document, key);
        if (!value)
            return std::unexpected(std::move(value).error());
        *into = std::move(*value);
    }
    if (report.channel != "stable" && report.channel != "beta")
        return std::unexpected(unreadable("channel is neither stable nor beta"));
    if (report.kind != "panic" && report.kind != "error")
        return std::unexpected(unreadable("kind is neither panic nor error"));
    if (report.install_id && (report.install_id->size() != 36 || !ward::core::Uuid::parse(*report.install_id)))
        return std::unexpected(unreadable("install_id is not UUID text"));
    return report;
}

std::size_t format_reported_at(std::int64_t unix_seconds, char (&out)[32])
{
    if (unix_seconds < 0)
        unix_seconds = 0;
    auto const days = unix_seconds / 86400;
    auto const second_of_day = static_cast<unsigned>(unix_seconds % 86400);
    auto const date = civil_from_days(days);
    std::size_t at = 0;
    // The year zero-padded to at least four digits.
    char digits[20];
    std::size_t count = 0;
    for (auto year = date.year; year > 0 || count == 0; year /= 10)
        digits[count++] = static_cast<char>('0' + year % 10);
    for (std::size_t pad = count; pad < 4; ++pad)
        out[at++] = '0';
    while (count > 0)
        out[at++] = digits[--count];
    auto two = [&](char separator, unsigned value) {
        out[at++] = separator;
        out[at++] = static_cast<char>('0' + value / 10);
        out[at++] = static_cast<char>('0' + value % 10);
    };
    two('-', date.month);
    two('-', date.day);
    two('T', second_of_day / 3600);
    two(':', second_of_day / 60 % 60);
    two(':', second_of_day % 60);
    out[at++] = 'Z';
    return at;
}

std::string reported_at_text(std::int64_t unix_seconds)
{
    char buffer[32];
    auto const size = format_reported_at(unix_seconds, buffer);
    return std::string { buffer, size };
}

std::string_view cut_to_boundary(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t cut = limit;
    // Step back over continuation bytes so that the character they belong to is left out whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

} // namespace hostwarden::reporter
