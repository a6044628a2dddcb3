/*
 * Reads a release manifest and picks an installer from it. Parsing checks the version, the notes,
 * the date and that "platforms" is an object, and keeps the whole document; the entries themselves
 * are looked at only when installer_for searches them. A manifest can therefore parse and still
 * yield no installer.
 */
#include <fmt/format.h>
#include <ward/tansy/release_manifest.h>
#include <ward/tansy/semver.h>

namespace ward::tansy {

namespace {

using rt::json::Json;

// An entry with only one of the two, or with a value that is not a string, counts as no entry at
// all.
std::optional<InstallerRef> pair_of(Json const& object)
{
    if (!object.is_object())
        return std::nullopt;
    auto url = object.find("url");
    auto signature = object.find("signature");
    if (url == object.end() || signature == object.end() || !url->is_string() || !signature->is_string())
        return std::nullopt;
    return InstallerRef { url->get<std::string>(), signature->get<std::string>() };
}

} // namespace

rt::ErrorOr<ReleaseManifest> parse_release_manifest(std::string_view bytes)
{
    auto parsed = rt::json::parse(bytes, rt::json::Duplicates::Refuse);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    auto reader = rt::json::ObjectReader::of(*parsed);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    auto version = reader->string("version");
    if (!version)
        return std::unexpected(std::move(version).error());
    auto semver = parse_semver(*version);
    if (!semver)
        return std::unexpected(rt::Error::with_message("\"version\" must be a semantic version."));
    auto notes = reader->nullable_string("notes");
    if (!notes)
        return std::unexpected(std::move(notes).error());
    auto pub_date = reader->nullable_string("pub_date");
    if (!pub_date)
        return std::unexpected(std::move(pub_date).error());
    // An absent "platforms" is fine, as installer_for then uses the top-level pair.
    if (reader->has("platforms") && !(*parsed)["platforms"].is_object())
        return std::unexpected(rt::Error::with_message("\"platforms\" must be an object."));
    // The document is moved out last, after the reader made from it has done its work. The version
    // is written anew from its parsed parts.
    return ReleaseManifest { std::move(*parsed), semver->text(), std::move(*notes), std::move(*pub_date) };
}

std::optional<InstallerRef> installer_for(ReleaseManifest const& manifest, std::span<std::string_view const> keys)
{
    auto platforms = manifest.document.find("platforms");
    // As soon as "platforms" exists, the top-level pair is ignored, even when none of the keys
    // matches.
    if (platforms == manifest.document.end())
        return pair_of(manifest.document);
    for (auto key : keys) {
        auto entry = platforms->find(std::string { key });
        if (entry == platforms->end())
            continue;
        // An incomplete entry does not end the search: with the default keys, a "linux-x86_64-tar"
        // without a signature falls back to "linux-x86_64".
        if (auto pair = pair_of(*entry))
            return pair;
    }
    return std::nullopt;
}

std::string no_platform_text(std::span<std::string_view const> keys)
{
    std::string list;
    // The list is empty only before the first key, so only later keys get a comma. No keys at all
    // give `[]`.
    for (auto key : keys)
        list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", key);
    return fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object", list);
}

} // namespace ward::tansy
