#pragma once

// Semantic versions (major.minor.patch, optional pre-release, optional build metadata) and their order.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ward::tansy {

/// One parsed semantic version.
struct SemVer {
    std::uint64_t major { 0 };
    std::uint64_t minor { 0 };
    std::uint64_t patch { 0 };
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    /// The canonical text: "1.2.3-beta.4+build.5".
    std::string text() const;
};

/// The whole text as a semantic version: no leading zeros in numbers or numeric pre-release identifiers, no
/// empty identifier, no blanks, no "v" prefix.
std::optional<SemVer> parse_semver(std::string_view text);

/// Precedence, then build metadata as a tie-break: none first, then identifier by identifier, numeric ones
/// (numerically) before the others (ASCII), the shorter list first.
std::strong_ordering compare_versions(SemVer const& a, SemVer const& b);

/// True when the candidate text is a semantic version strictly greater than the running version.
bool is_newer_version(std::string_view running, std::string_view candidate);

} // namespace ward::tansy
