/*
 * Parses semantic versions strictly and puts them in a total order. The parser cuts off build
 * metadata, then the pre-release, and reads three numbers from what is left; the comparison goes
 * from the numbers to the pre-release to the build metadata and stops at the first difference.
 * Numeric identifiers stay text and are compared by length and digits, so they may be longer than
 * 64 bits can hold, unlike the three numbers.
 */
#include <algorithm>
#include <tuple>
#include <ward/rt/text.h>
#include <ward/tansy/semver.h>

namespace ward::tansy {

namespace {

bool is_digits(std::string_view text) { return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }); }

bool is_identifier(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// "0" passes, "01" does not. The digit check also keeps signs and blanks away from parse_u64.
std::optional<std::uint64_t> number(std::string_view text)
{
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    return rt::parse_u64(text);
}

// Leading zeros are refused only in a pre-release: "rc.01" fails there but is good build metadata.
// A trailing dot, as in "a.", leaves an empty last part, which is_identifier refuses.
std::optional<std::vector<std::string>> identifiers(std::string_view text, bool pre_release)
{
    std::vector<std::string> out;
    while (true) {
        auto dot = text.find('.');
        auto part = text.substr(0, dot);
        if (!is_identifier(part) || (pre_release && is_digits(part) && part.size() > 1 && part[0] == '0'))
            return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos)
            return out;
        text.remove_prefix(dot + 1);
    }
}

// Numeric identifiers compare by value: without leading zeros, the longer is the larger.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b)
{
    // Parsed build identifiers can still carry leading zeros, which would spoil the comparison by
    // length.
    auto strip = [](std::string_view t) {
        while (t.size() > 1 && t[0] == '0')
            t.remove_prefix(1);
        return t;
    };
    auto x = strip(a), y = strip(b);
    // "10" against "9" is decided here, 2 digits to 1; comparing text would put "9" above. At
    // equal length, text order is numeric order.
    if (auto c = x.size() <=> y.size(); c != 0)
        return c;
    if (auto c = x <=> y; c != 0)
        return c;
    return a <=> b; // "01" and "1" are equal in value; their text still tells them apart.
}

// The first differing pair decides: "1" sorts below "alpha", and "beta.2" below "beta.11". If one
// list is the start of the other, as "beta" is of "beta.2", the shorter is less.
std::strong_ordering compare_identifiers(std::vector<std::string> const& a, std::vector<std::string> const& b)
{
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool na = is_digits(a[i]), nb = is_digits(b[i]);
        std::strong_ordering c = na && nb ? compare_numeric(a[i], b[i])
            : na                          ? std::strong_ordering::less
            : nb                          ? std::strong_ordering::greater
                                          : a[i] <=> b[i];
        if (c != 0)
            return c;
    }
    return a.size() <=> b.size();
}

std::string joined(std::vector<std::string> const& parts)
{
    std::string out;
    // An empty result marks the first part, which holds because parsed identifiers are not empty.
    for (auto const& part : parts)
        out += (out.empty() ? "" : ".") + part;
    return out;
}

} // namespace

std::string SemVer::text() const
{
    auto out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // NB: g++ 12 at -O3 reports a false -Wrestrict in these concatenations (GCC PR 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    if (!pre_release.empty())
        out += "-" + joined(pre_release);
    if (!build.empty())
        out += "+" + joined(build);
#pragma GCC diagnostic pop
    return out;
}

std::optional<SemVer> parse_semver(std::string_view text)
{
    SemVer version;
    // '+' must be split off before '-' is searched, because build metadata may contain hyphens:
    // "1.2.3+a-b" has no pre-release. In "1.0.0-x-y" the first hyphen starts the pre-release
    // "x-y".
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build)
            return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre)
            return std::nullopt;
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* fields[] = { &version.major, &version.minor, &version.patch };
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::nullopt;
        auto value = number(text.substr(0, dot));
        if (!value)
            return std::nullopt;
        *fields[i] = *value;
        text = i < 2 ? text.substr(dot + 1) : std::string_view {};
    }
    return version;
}

std::strong_ordering compare_versions(SemVer const& a, SemVer const& b)
{
    // Compared as numbers, so 1.10.0 is above 1.9.0.
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
        return c;
    // A release sorts above any of its pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Here both sides have a pre-release or neither does; two empty lists compare equal.
    if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0)
        return c;
    // Semantic versioning itself ignores build metadata in precedence. Here it counts, so
    // is_newer_version takes 1.0.0+2 as newer than 1.0.0+1, and 1.0.0+1 as newer than 1.0.0.
    return compare_identifiers(a.build, b.build);
}

// If either text fails to parse the answer is false, so an unreadable running version does not
// make a candidate newer.
bool is_newer_version(std::string_view running, std::string_view candidate)
{
    auto offered = parse_semver(candidate);
    auto current = parse_semver(running);
    return offered && current && compare_versions(*offered, *current) > 0;
}

} // namespace ward::tansy
