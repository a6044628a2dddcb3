/*
 * Turns catalog bytes into a ReleaseCatalog and judges its values, in two separate steps. Parsing
 * settles the shape (exact key sets, value types, the two enforcement words) and answers every
 * failure with the same empty result. Validation takes the parsed struct, tries its rules in a
 * fixed order and returns the sentence for the first one broken. Parsing does not call validation,
 * so a caller has to run both.
 */
#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <set>
#include <ward/rt/json.h>
#include <ward/rt/utf8.h>
#include <ward/tansy/release_catalog.h>
#include <ward/tansy/semver.h>

namespace ward::tansy {

namespace {

using rt::json::Json;

// NB: the mitigation names are the catalog format's; ward-tansy/README.md maps them to ELF properties.
constexpr std::array<std::string_view, 5> mitigation_names { "aslr", "dep", "highEntropyVa", "cfg", "noRwx" };

// The listed keys are distinct, so equal size and every key present leave no room for an unknown
// one. Callers rely on this before they use at().
bool has_exactly(Json const& object, std::initializer_list<std::string_view> keys)
{
    if (!object.is_object() || object.size() != keys.size())
        return false;
    return std::ranges::all_of(keys, [&](std::string_view key) { return object.contains(key); });
}

// at() throws on a missing key, so has_exactly must have passed for this object first.
std::optional<std::string> text(Json const& object, char const* key)
{
    auto const& value = object.at(key);
    return value.is_string() ? std::optional { value.get<std::string>() } : std::nullopt;
}

// A SHA-256 digest is 32 bytes, hence 64 digits; either letter case is accepted.
bool is_hex_digest(std::string_view digest)
{
    return digest.size() == 64 && std::ranges::all_of(digest, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::optional<ReleaseCatalogEntry> parse_entry(Json const& object)
{
    if (!has_exactly(object, { "version", "target", "peImageSha256", "installerSha256", "publisherSpkiSha256", "mitigations" }))
        return std::nullopt;
    ReleaseCatalogEntry entry;
    // The pointers lead into entry, so the loop fills its fields directly; one value of another
    // type gives up the whole entry.
    std::pair<char const*, std::string*> texts[] = {
        { "version", &entry.version }, { "target", &entry.target }, { "peImageSha256", &entry.pe_image_sha256 },
        { "installerSha256", &entry.installer_sha256 }, { "publisherSpkiSha256", &entry.publisher_spki_sha256 },
    };
    for (auto [key, out] : texts) {
        auto value = text(object, key);
        if (!value)
            return std::nullopt;
        *out = std::move(*value);
    }
    auto const& mitigations = object.at("mitigations");
    if (!mitigations.is_array())
        return std::nullopt;
    // Only the type is checked here. Unknown, repeated or missing names pass and are left to
    // validation.
    for (auto const& name : mitigations) {
        if (!name.is_string())
            return std::nullopt;
        entry.mitigations.push_back(name.get<std::string>());
    }
    return entry;
}

} // namespace

std::optional<ReleaseCatalog> parse_release_catalog(std::string_view bytes)
{
    // A repeated key has to be refused by the reader: the parsed object holds one value per key,
    // so the size check in has_exactly could not see it.
    auto parsed = rt::json::parse(bytes, rt::json::Duplicates::Refuse);
    if (!parsed || !has_exactly(*parsed, { "schemaVersion", "channel", "counter", "enforcement", "release" }))
        return std::nullopt;
    auto const& document = *parsed;
    auto const& schema = document.at("schemaVersion");
    auto const& counter = document.at("counter");
    auto channel = text(document, "channel");
    auto enforcement = text(document, "enforcement");
    // is_number_unsigned turns away -1 and 1.0. The range check must come before the cast below,
    // or 4294967297 would shrink to 1 and pass as schema 1.
    if (!schema.is_number_unsigned() || schema.get<std::uint64_t>() > UINT32_MAX || !counter.is_number_unsigned() || !channel || !enforcement)
        return std::nullopt;
    ReleaseCatalog catalog;
    catalog.schema_version = static_cast<std::uint32_t>(schema.get<std::uint64_t>());
    catalog.channel = std::move(*channel);
    catalog.counter = counter.get<std::uint64_t>();
    if (*enforcement == "observe")
        catalog.enforcement = ReleaseEnforcement::Observe;
    else if (*enforcement == "restrict")
        catalog.enforcement = ReleaseEnforcement::Restrict;
    else
        return std::nullopt;
    auto entry = parse_entry(document.at("release"));
    if (!entry)
        return std::nullopt;
    catalog.release = std::move(*entry);
    return catalog;
}

std::optional<std::string> validate_release_catalog(ReleaseCatalog const& catalog)
{
    auto const& entry = catalog.release;
    if (catalog.schema_version != 1)
        return fmt::format("unsupported Tansy catalog schema version {}", catalog.schema_version);
    if (catalog.channel != "beta" && catalog.channel != "stable")
        return "Tansy catalog channel must be stable or beta";
    if (catalog.counter == 0)
        return "Tansy catalog counter must be greater than zero";
    // The limit counts bytes: "1.2.3-" with 58 more characters is 64 and fits. A blank target is
    // caught here and so gets this sentence, not the one of the next rule.
    if (entry.version.size() > 64 || !parse_semver(entry.version) || rt::utf8::trim_white_space(entry.target).empty())
        return "Tansy catalog version must be bounded SemVer and target is required";
    if (entry.target != catalog_target)
        return fmt::format("Tansy catalog target must be {}", catalog_target);
    for (auto const* digest : { &entry.pe_image_sha256, &entry.installer_sha256, &entry.publisher_spki_sha256 })
        if (!is_hex_digest(*digest))
            return "Tansy catalog digests must be 64 hexadecimal characters";
    // Runs before the check of the whole set, so that a missing name is reported by name, in the
    // order of mitigation_names.
    for (auto name : mitigation_names)
        if (std::ranges::find(entry.mitigations, name) == entry.mitigations.end())
            return fmt::format("Tansy catalog omits mitigation {}", name);
    // Once the loop above has found all five names, a list of five can hold nothing else. A sixth
    // entry, repeated or unknown, fails on the size. The views point into entry's strings.
    std::set<std::string_view> distinct(entry.mitigations.begin(), entry.mitigations.end());
    bool only_known = std::ranges::all_of(entry.mitigations, [](auto const& n) { return std::ranges::find(mitigation_names, n) != mitigation_names.end(); });
    if (entry.mitigations.size() != mitigation_names.size() || !only_known || distinct.size() != mitigation_names.size())
        return "Tansy catalog mitigation list must contain exactly the supported set";
    return std::nullopt;
}

} // namespace ward::tansy
