/*
 * Decides whether an instance spec may be used and words the refusal when it may not.
 * validate_instance_spec runs the checks in a fixed order and returns the first failure, so a spec
 * with several faults reports one at a time. The text checks step through UTF-8 with decode_lossy,
 * which moves the position on by one character, and show an offending character through
 * quoted_char_literal. The slug, device name, duplicate id and secret key tests can also be called
 * on their own.
 */
#include <ward/core/model/validation.h>

#include "utf8.h"
#include <algorithm>
#include <array>
#include <unordered_set>
#include <ward/rt/text.h>

namespace ward::core {

namespace {

// Picks one to four bytes by the size of the code point. U+00E9 takes two: 0xC0 | 3 = 0xC3, then
// 0x80 | 0x29 = 0xA9. The value itself is not checked, so the caller must pass a valid code point.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

CoreError invalid(std::string message)
{
    return CoreError::invalid_spec(std::move(message));
}

bool is_slug_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_slug_end(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The first character of the text that is a double quote or a control character.
std::optional<char32_t> first_unwritable(std::string_view text)
{
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = utf8::decode_lossy(text, pos);
        if (c == U'"' || utf8::is_control(c))
            return c;
    }
    return std::nullopt;
}

// Counts code points, not bytes, so a two-byte letter such as é uses up one character of the name
// limit.
std::size_t count_chars(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count)
        utf8::decode_lossy(text, pos);
    return count;
}

// The launcher sets these itself; a flag naming one would fight it.
constexpr std::array<std::string_view, 5> launcher_options { "port", "players", "queryport", "publiclobby", "logformat" };

// Reduces a flag to the bare name that is compared with launcher_options: "  --Port=8211" gives
// "Port", and "-players 32" gives "players".
std::string_view option_name(std::string_view flag)
{
    std::size_t begin = 0;
    // Leading white space is skipped first; otherwise " -port=1" would be cut at its first space
    // and yield an empty name.
    while (begin < flag.size()) {
        std::size_t next = begin;
        if (!utf8::is_white_space(utf8::decode_lossy(flag, next)))
            break;
        begin = next;
    }
    auto name = flag.substr(begin);
    // Cuts at whichever comes first, '=' or a space. A find without a hit answers npos, the
    // largest value, so min picks the other one, and with neither present the whole text stays.
    name = name.substr(0, std::min(name.find('='), name.find(' ')));
    while (!name.empty() && (name.front() == '-' || name.front() == '/'))
        name.remove_prefix(1);
    return name;
}

CoreErrorOr<void> check_name(std::string_view name)
{
    auto count = count_chars(name);
    // The trimmed copy serves just to refuse a blank name; spaces around a real name still count
    // towards the limit.
    if (count > name_max_chars || utf8::trim_white_space(name).empty())
        return fail(invalid(fmt::format("server name must contain 1..={} characters, got {}", name_max_chars, count)));
    if (auto c = first_unwritable(name))
        return fail(invalid(fmt::format("server name contains {}, which cannot be written into PalWorldSettings.ini: a name may "
                                        "not contain a double quote or any control character (including line breaks); "
                                        "everything else, punctuation included, is allowed",
            quoted_char_literal(*c))));
    return {};
}

CoreErrorOr<void> check_ports(PortAssignment const& ports)
{
    if (ports.game == 0 || ports.query == 0 || ports.rest == 0)
        return fail(invalid("game, query and REST ports must be between 1 and 65535"));
    // Three ports make three pairs, and each pair is compared.
    if (ports.query == ports.rest || ports.game == ports.query || ports.game == ports.rest)
        return fail(invalid(fmt::format("game, query and REST ports must be distinct, got {}, {} and {}", ports.game, ports.query, ports.rest)));
    return {};
}

CoreErrorOr<void> check_admin_password(std::string_view password)
{
    // A password of white space alone counts as empty. Spaces inside or around other characters
    // are accepted.
    if (utf8::trim_white_space(password).empty())
        return fail(invalid("admin password must not be empty"));
    if (auto c = first_unwritable(password))
        return fail(invalid(fmt::format("admin password contains {}, which cannot be written safely into PalWorldSettings.ini", quoted_char_literal(*c))));
    return {};
}

CoreErrorOr<void> check_launch_flags(std::vector<std::string> const& flags)
{
    for (auto const& flag : flags) {
        for (std::size_t pos = 0; pos < flag.size();) {
            char32_t c = utf8::decode_lossy(flag, pos);
            // Unlike a name or password, a flag may hold a double quote; just control characters
            // are refused.
            if (utf8::is_control(c))
                return fail(invalid(fmt::format("extra launch flag contains control character {}", quoted_char_literal(c))));
        }
        auto name = option_name(flag);
        for (auto option : launcher_options) {
            // The whole name has to match, ignoring case: "-PORT=1" is refused, while "-portal=1"
            // passes.
            if (rt::equals_ignoring_ascii_case(name, option))
                return fail(invalid(fmt::format("extra launch flag {} overrides an option owned by Hostwarden", flag)));
        }
    }
    return {};
}

CoreErrorOr<void> check_schedule(InstanceSpec const& spec)
{
    // Nil ids are looked for before duplicates, so two tasks that both have a nil id are reported
    // as nil and not as repeated.
    for (auto const& task : spec.schedule) {
        if (task.id.is_nil())
            return fail(invalid(fmt::format("scheduled task with cron {} has a nil id", task.cron)));
    }
    if (auto repeated = find_duplicate_task_id(spec.schedule))
        return fail(invalid(fmt::format("instance {} has more than one scheduled task with id {}", spec.id, *repeated)));
    return {};
}

} // namespace

std::string quoted_char_literal(char32_t c)
{
    std::string out = "'";
    switch (c) {
    case U'\0': out += "\\0"; break;
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    default:
        if (utf8::is_control(c))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
            append_utf8(out, c);
    }
    out += "'";
    return out;
}

bool is_reserved_device_name(std::string_view text)
{
    auto lowered = rt::ascii_lowercase(text);
    if (lowered == "con" || lowered == "prn" || lowered == "aux" || lowered == "nul")
        return true;
    // Covers com1 to com9 and lpt1 to lpt9; "com0" and "com10" are not matched. The length test
    // comes first, so index 3 exists when it is read.
    return lowered.size() == 4 && (lowered.starts_with("com") || lowered.starts_with("lpt")) && lowered[3] >= '1' && lowered[3] <= '9';
}

CoreErrorOr<void> check_slug(std::string_view slug)
{
    if (slug.empty() || slug.size() > slug_max_bytes)
        return fail(invalid(fmt::format("slug must be 1..={} characters, got {}", slug_max_bytes, slug.size())));
    // Decodes whole characters so that the message can show é and not half of it. Once c is known
    // to be below 0x80, the byte at `at` is that same character.
    for (std::size_t pos = 0; pos < slug.size();) {
        std::size_t at = pos;
        char32_t c = utf8::decode_lossy(slug, pos);
        if (c >= 0x80 || !is_slug_char(slug[at]))
            return fail(invalid(fmt::format("slug must match [a-z0-9-]{{1,32}}, found {}", quoted_char_literal(c))));
    }
    // front() and back() need a non-empty slug, which the length check above guarantees. "a-b"
    // passes, "-ab" and "ab-" do not.
    if (!is_slug_end(slug.front()) || !is_slug_end(slug.back()))
        return fail(invalid("slug must start and end with a lowercase letter or digit"));
    if (is_reserved_device_name(slug))
        return fail(invalid(fmt::format("slug {} is a reserved Windows device name", slug)));
    return {};
}

// Returns the id at its first repetition: for ids A, B, B, A the answer is B. An empty list has no
// duplicate.
std::optional<Uuid> find_duplicate_task_id(std::span<ScheduledTask const> tasks)
{
    std::unordered_set<Uuid> seen;
    for (auto const& task : tasks) {
        if (!seen.insert(task.id).second)
            return task.id;
    }
    return std::nullopt;
}

SecretSettingKind secret_setting_kind(std::string_view key)
{
    if (rt::equals_ignoring_ascii_case(key, "AdminPassword"))
        return SecretSettingKind::AdminPassword;
    if (rt::equals_ignoring_ascii_case(key, "ServerPassword"))
        return SecretSettingKind::ServerPassword;
    return SecretSettingKind::NotSecret;
}

CoreErrorOr<void> validate_instance_spec(InstanceSpec const& spec)
{
    // Ids from mint_v4 and the nil id both fail here, as their version is not 7.
    if (spec.id.version() != 7)
        return fail(invalid("instance id must be a UUIDv7 minted by Hostwarden"));
    TRY_VOID(check_slug(spec.slug));
    TRY_VOID(check_name(spec.name));
    if (!spec.install_dir.is_absolute())
        return fail(invalid(fmt::format("install directory must be an absolute path, got {}", spec.install_dir.string())));
    TRY_VOID(check_ports(spec.ports));
    if (spec.max_players < 1 || spec.max_players > max_players_limit)
        return fail(invalid(fmt::format("max players must be between 1 and {}, got {}", max_players_limit, spec.max_players)));
    TRY_VOID(check_admin_password(spec.admin_password));
    TRY_VOID(check_launch_flags(spec.extra_launch_flags));
    // An unset threshold means the restart is off, so zero is not accepted as a second way to say
    // that.
    if (spec.rss_restart_mb && *spec.rss_restart_mb == 0)
        return fail(invalid("memory restart threshold must be greater than zero when enabled"));
    TRY_VOID(check_schedule(spec));
    // The warning time is checked only when automatic updates are on; with them off, an
    // out-of-range value is let through and is caught once they are switched on and the spec is
    // validated again.
    if (spec.update_policy.automatic
        && (spec.update_policy.announce_secs < announce_secs_min || spec.update_policy.announce_secs > announce_secs_max))
        return fail(invalid(fmt::format("automatic update warning must be between {} and {} seconds, got {}", announce_secs_min,
            announce_secs_max, spec.update_policy.announce_secs)));
    return {};
}

} // namespace ward::core
