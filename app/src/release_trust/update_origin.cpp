#include <curl/curl.h>
#include <fmt/format.h>
#include <hostwarden/context/app_context.h>
#include <hostwarden/release_trust/update_origin.h>
#include <memory>
#include <mutex>
#include <ward/rt/text.h>
#include <ward/rt/utf8.h>
#include <ward/rt/http/curl_url.h>

namespace hostwarden::release_trust {

namespace {

std::mutex route_mutex;
OriginRoute& current_route()
{
    static OriginRoute route;
    return route;
}

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags)
{
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text)
        return std::nullopt;
    std::string out { text };
    curl_free(text);
    return out;
}

} // namespace

std::string_view channel_name(Channel channel) { return channel == Channel::Beta ? "beta" : "stable"; }

OriginRoute origin_route()
{
    std::lock_guard lock(route_mutex);
    return current_route();
}

void set_origin_route(OriginRoute route)
{
    std::lock_guard lock(route_mutex);
    current_route() = std::move(route);
}

std::string origin_user_agent() { return fmt::format("{}/{}", context::product_name, context::version_text); }

std::string channel_manifest_url(std::string_view origin, Channel channel) { return fmt::format("{}/{}/latest.json", origin, channel_name(channel)); }
std::string signed_release_url(std::string_view origin, Channel channel) { return fmt::format("{}/{}/latest.json.signed", origin, channel_name(channel)); }
std::string release_catalog_url(std::string_view origin, Channel channel) { return fmt::format("{}/{}/tansy.json.signed", origin, channel_name(channel)); }
std::string signature_url(std::string_view document_url) { return fmt::format("{}.minisig", document_url); }

ward::rt::ErrorOr<UrlOrigin> origin_of(std::string_view url)
{
    ward::rt::http::CurlUrl parsed { curl_url() };
    if (!parsed)
        return std::unexpected(ward::rt::Error::with_message("out of memory"));
    if (auto rc = curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0); rc != CURLUE_OK)
        return std::unexpected(ward::rt::Error { curl_url_strerror(rc), "curl_url_set", static_cast<int>(rc) });
    auto scheme = part(parsed.get(), CURLUPART_SCHEME, 0);
    auto host = part(parsed.get(), CURLUPART_HOST, 0);
    auto port = part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port)
        return std::unexpected(ward::rt::Error::with_message("the address has no scheme, host or port"));
    return UrlOrigin { ward::rt::ascii_lowercase(*scheme), ward::rt::ascii_lowercase(*host), *port };
}

ward::rt::ErrorOr<void> check_update_channel(std::string_view origin, std::string_view pubkey, Channel channel)
{
    auto const url = channel_manifest_url(origin, channel);
    auto parsed = origin_of(url);
    if (!parsed)
        return std::unexpected(ward::rt::Error::with_message(
            fmt::format("the {} channel's manifest address \"{}\" is not a usable URL: {}", channel_name(channel), url, parsed.error().message)));
    if (parsed->scheme != "https")
        return std::unexpected(ward::rt::Error::with_message(
            fmt::format("the {} channel's manifest address \"{}\" is not an https address, and updates are fetched only over https", channel_name(channel), url)));
    if (ward::rt::utf8::trim_white_space(pubkey).empty())
        return std::unexpected(ward::rt::Error::with_message(
            fmt::format("the updater has no release public key, so no release of the {} channel could be verified", channel_name(channel))));
    return {};
}

} // namespace hostwarden::release_trust
