#pragma once

// The Tansy release catalog: the signed statement of a channel's current release (version, build target, the
// digests its files must have, its hardening), parsed strictly and validated.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ward::tansy {

/// The build target of this program's releases.
inline constexpr std::string_view catalog_target = "x86_64-pc-linux-gnu";

/// Parsed and kept with the catalog; the update path does not read it.
enum class ReleaseEnforcement { Observe, Restrict };

struct ReleaseCatalogEntry {
    std::string version;
    std::string target;
    std::string pe_image_sha256;
    std::string installer_sha256;
    std::string publisher_spki_sha256;
    std::vector<std::string> mitigations;
};

struct ReleaseCatalog {
    std::uint32_t schema_version { 0 };
    std::string channel;
    std::uint64_t counter { 0 };
    ReleaseEnforcement enforcement { ReleaseEnforcement::Observe };
    ReleaseCatalogEntry release;
};

/// Exactly the catalog's keys, each once with its type, and nothing but white space after the object.
std::optional<ReleaseCatalog> parse_release_catalog(std::string_view bytes);

/// Nothing when the catalog holds; else the first rule it breaks, as a sentence.
std::optional<std::string> validate_release_catalog(ReleaseCatalog const& catalog);

} // namespace ward::tansy
