/*
 * Reads the manifest that Steam keeps for an installed app and judges from it whether the install
 * is finished. Control goes from the checked install directory to the file's text, through the
 * KeyValues parser and into optional fields, which the completeness check then compares. An absent
 * field stays empty instead of becoming zero, and the verdict depends on that difference. A
 * missing file is an ordinary empty result, while one that cannot be read or parsed is an error.
 */
#include <cerrno>
#include <limits>
#include <fmt/format.h>
#include <ward/rt/atomic_file.h>
#include <ward/steam/install_dir.h>
#include <ward/steam/text.h>
#include <ward/steam/vdf/app_manifest.h>
#include <ward/steam/vdf/keyvalues.h>
#include <ward/rt/text.h>

namespace ward::steam {

namespace {

// An absent key succeeds with an empty optional. A key that holds a block, or text that does not
// fit the number type, is an error.
template<typename Number>
SteamOr<std::optional<Number>> number_field(KvValue const& state, std::string_view key)
{
    auto const* value = kv_get(state, key);
    if (!value)
        return std::optional<Number> {};
    if (!value->is_text())
        return steam_fail(SteamError::parse(fmt::format("the app manifest's {} value is a block, not a number", debug_quoted(key))));
    auto number = rt::parse_u64(value->text());
    // Parsing is done in 64 bits, so the range is checked before narrowing: for a 32-bit field,
    // 4294967296 is refused instead of wrapping to 0.
    if (!number || *number > std::numeric_limits<Number>::max())
        return steam_fail(SteamError::parse(
            fmt::format("the app manifest's {} value {} is not a number", debug_quoted(key), debug_quoted(value->text()))));
    return std::optional<Number> { static_cast<Number>(*number) };
}

} // namespace

std::filesystem::path app_manifest_path(std::filesystem::path const& install_dir, std::uint32_t appid)
{
    return install_dir / "steamapps" / fmt::format("appmanifest_{}.acf", appid);
}

SteamOr<AppManifest> parse_app_manifest(std::string_view text)
{
    auto document = parse_keyvalues(text);
    if (!document)
        return steam_fail(std::move(document).error());
    KvValue const* state = nullptr;
    // The first "AppState" in any letter case is used; other top-level entries are ignored.
    for (auto const& entry : *document)
        if (rt::equals_ignoring_ascii_case(entry.key, "AppState")) {
            state = &entry.value;
            break;
        }
    if (!state)
        return steam_fail(SteamError::parse("ACF is missing its \"AppState\" block"));

    AppManifest manifest;
    // This field is read leniently: a block or unparsable text leaves it empty, where the fields
    // below would fail the whole parse.
    if (auto const* buildid = kv_get(*state, "buildid"); buildid && buildid->is_text())
        manifest.buildid = rt::parse_u64(buildid->text());

    // The number type comes from the field's own optional, so the accepted range follows the
    // field's declaration.
    auto read = [&](auto& field, std::string_view key) -> SteamOr<void> {
        using Number = typename std::remove_reference_t<decltype(field)>::value_type;
        auto value = number_field<Number>(*state, key);
        if (!value)
            return std::unexpected(std::move(value).error());
        field = *value;
        return {};
    };
    TRY_VOID(read(manifest.state_flags, "StateFlags"));
    TRY_VOID(read(manifest.bytes_to_download, "BytesToDownload"));
    TRY_VOID(read(manifest.bytes_downloaded, "BytesDownloaded"));
    TRY_VOID(read(manifest.bytes_to_stage, "BytesToStage"));
    TRY_VOID(read(manifest.bytes_staged, "BytesStaged"));
    TRY_VOID(read(manifest.target_buildid, "TargetBuildID"));
    return manifest;
}

SteamOr<std::optional<AppManifest>> read_app_manifest(std::filesystem::path const& install_dir, std::uint32_t appid)
{
    auto valid = validate_install_dir(install_dir);
    if (!valid)
        return std::unexpected(std::move(valid).error());
    auto text = rt::read_file(app_manifest_path(install_dir, appid));
    if (!text) {
        if (text.error().code == ENOENT)
            return std::optional<AppManifest> {};
        // A zero error code is replaced with EIO so that the reported error still carries an
        // errno.
        return steam_fail(SteamError::io_errno(text.error().code ? text.error().code : EIO));
    }
    // Text that the lossy conversion changes held invalid UTF-8, and it is refused before parsing.
    if (lossy_utf8(*text) != *text)
        return steam_fail(SteamError { SteamError::Kind::Io, "stream did not contain valid UTF-8", EILSEQ });
    auto manifest = parse_app_manifest(*text);
    if (!manifest)
        return std::unexpected(std::move(manifest).error());
    return std::optional<AppManifest> { std::move(*manifest) };
}

Completeness manifest_completeness(AppManifest const& manifest)
{
    // Without state flags there is no basis for a verdict, so this comes before the other checks.
    if (!manifest.state_flags)
        return Completeness::Undetermined;
    if (*manifest.state_flags != 4)
        return Completeness::Incomplete;
    // A pair is settled when both sides are absent or equal. 100 against 60 is outstanding, and so
    // is 100 against an absent value.
    auto outstanding = [](auto const& a, auto const& b) { return a.has_value() != b.has_value() || (a && *a != *b); };
    if (outstanding(manifest.bytes_to_download, manifest.bytes_downloaded))
        return Completeness::Incomplete;
    if (outstanding(manifest.bytes_to_stage, manifest.bytes_staged))
        return Completeness::Incomplete;
    // Build ids are compared only when both are known, so a manifest without a target build can
    // still be complete.
    if (manifest.buildid && manifest.target_buildid && *manifest.buildid != *manifest.target_buildid)
        return Completeness::Incomplete;
    return Completeness::Complete;
}

} // namespace ward::steam
