// Reading GitHub's release answers, choosing the Windows archive, the address rules and the pinned digests.

#include <hostwarden/paldefender_gh/release_source.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>
#include <ward/rt/http/curl_url.h>

namespace hostwarden::paldefender_gh {

namespace {

// Copies one part out of the parsed URL and releases curl's buffer. A part that is absent or
// cannot be read gives nothing, which compares unequal to any expected text, so the callers' !=
// checks refuse it.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value)
        return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

// Used for error texts: "a.zip" and "b.zip" become "a.zip, b.zip", and an empty list gives an
// empty string.
std::string join_names(std::vector<std::string_view> const& names)
{
    std::string text;
    for (auto name : names) {
        if (!text.empty())
            text += ", ";
        text += name;
    }
    return text;
}

} // namespace

// Looks only at the last path component and the text after its last dot, ignoring ASCII case:
// "x/Mod.ZIP" passes, "mod.zip.sig" does not, and ".zip" does not because its only dot comes
// first.
bool has_zip_extension(std::string_view name)
{
    auto slash = name.find_last_of("/\\");
    auto last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    auto extension = last.substr(dot + 1);
    if (extension.size() != 3)
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(extension[0]) == 'z' && lower(extension[1]) == 'i' && lower(extension[2]) == 'p';
}

// An asset with exactly the preferred name wins, whatever else is published. Without one, a single
// .zip is accepted under any name; none or several is an error that lists the candidates.
std::expected<types::GhAsset, std::string> pick_windows_release(std::string_view tag, std::vector<types::GhAsset> const& assets)
{
    for (auto const& asset : assets)
        if (asset.name == preferred_asset_name)
            return asset;
    // Points into assets, which outlives this list; the chosen asset is returned as a copy.
    std::vector<types::GhAsset const*> archives;
    for (auto const& asset : assets)
        if (has_zip_extension(asset.name))
            archives.push_back(&asset);
    if (archives.size() == 1)
        return *archives.front();
    if (archives.empty()) {
        std::vector<std::string_view> names;
        for (auto const& asset : assets)
            names.push_back(asset.name);
        return std::unexpected(fmt::format("PalDefender release {} publishes no .zip at all (assets: {}); there is nothing install_from_zip can take", tag,
                                           names.empty() ? std::string("none") : join_names(names)));
    }
    std::vector<std::string_view> names;
    for (auto const* asset : archives)
        names.push_back(asset->name);
    return std::unexpected(fmt::format("PalDefender release {} publishes {} archives ({}) and none is named {}; refusing to guess which one belongs on a Windows server",
                                       tag, archives.size(), join_names(names), preferred_asset_name));
}

// Tag and asset name must both match exactly, and the first match wins. Nothing means that no
// digest is pinned for the pair, which verify_and_install_download treats as a refusal.
std::optional<PinnedArchive> pinned_sha256(ReleaseSource const& source, std::string_view tag, std::string_view asset)
{
    for (auto const& pin : source.pins)
        if (pin.tag == tag && pin.asset == asset)
            return pin;
    return std::nullopt;
}

std::expected<std::vector<types::GhRelease>, std::string> parse_release_list(std::string_view body)
{
    auto list = types::read_gh_release_list(body);
    if (!list)
        return std::unexpected(fmt::format("could not parse GitHub's release list: {}", list.error()));
    return std::move(list).value();
}

// Picks the archive and checks its address part by part before anything is downloaded. The checks
// work on curl's parsed form and not on the raw text, so they judge the same host and path that
// curl will connect to.
std::expected<ReleaseDownload, std::string> parse_latest_release(ReleaseSource const& source, std::string_view body)
{
    auto release = types::read_gh_release(body);
    if (!release)
        return std::unexpected(fmt::format("could not parse GitHub's release response: {}", release.error()));
    auto asset = pick_windows_release(release->tag_name, release->assets);
    if (!asset)
        return std::unexpected(std::move(asset).error());
    auto const& address = asset->browser_download_url;

    ward::rt::http::CurlUrl url { curl_url() };
    // No flags are given, so an address without a scheme fails here and does not get a guessed
    // one.
    if (auto code = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0); code != CURLUE_OK)
        return std::unexpected(fmt::format("PalDefender release asset URL does not parse: {} ({})", address, curl_url_strerror(code)));
    if (url_part(url.get(), CURLUPART_SCHEME) != "https")
        return std::unexpected(fmt::format("PalDefender release asset URL is not HTTPS: {}", address));
    // For these two parts presence is the failure, so an absent part is what lets the address
    // through.
    if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD))
        return std::unexpected(fmt::format("PalDefender release asset URL carries userinfo, which GitHub never emits: {}", address));
    if (url_part(url.get(), CURLUPART_HOST) != source.hosts.web)
        return std::unexpected(fmt::format("PalDefender release asset URL is not hosted on {}: {}", source.hosts.web, address));
    // CURLU_DEFAULT_PORT fills in the scheme's port when the address names none: no port and :443
    // both pass, :8443 is refused.
    if (url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) != "443")
        return std::unexpected(fmt::format("PalDefender release asset URL is not on port 443: {}", address));
    // curl removes dot segments while parsing, so a path cannot match the prefix and then climb
    // out of it with "..".
    if (!url_part(url.get(), CURLUPART_PATH).value_or("").starts_with(download_path_prefix))
        return std::unexpected(fmt::format("PalDefender release asset URL is not under {}: {}", download_path_prefix, address));
    // This is the size the release states, and a size equal to the cap passes. The transfer
    // applies its own cap to the bytes that arrive.
    if (asset->size > archive_cap)
        return std::unexpected(fmt::format("{} is {} bytes, over the {}-byte cap; refusing to download it", asset->name, asset->size, archive_cap));
    return ReleaseDownload { release->tag_name, asset->name, address, asset->size };
}

// Compares whole host names, so a subdomain of a listed host does not match.
bool is_allowed_download_host(ReleaseSource const& source, std::string_view host)
{
    return host == source.hosts.web || host == source.hosts.objects || host == source.hosts.release_assets;
}

// requested counts the requests already sent, the first one included. With 4 sent a fifth is still
// possible; with 5 sent the redirect is refused, which bounds a redirect loop.
bool download_redirect_policy(ReleaseSource const& source, std::size_t requested, std::string_view next)
{
    if (requested > 4)
        return false;
    ward::rt::http::CurlUrl url { curl_url() };
    // next has to be absolute, since this handle holds no base address; get_following resolves it
    // beforehand.
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(next).c_str(), 0) != CURLUE_OK)
        return false;
    if (url_part(url.get(), CURLUPART_SCHEME) != "https")
        return false;
    auto host = url_part(url.get(), CURLUPART_HOST);
    return host && is_allowed_download_host(source, *host);
}

// The path is given without a leading slash, because the format adds one.
std::string api_url(ReleaseSource const& source, std::string_view path) { return fmt::format("https://{}/{}", source.hosts.api, path); }

} // namespace hostwarden::paldefender_gh
