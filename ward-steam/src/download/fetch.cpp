// The SteamCMD archive through ward-rt's HTTP exchange: the origin rule and every refusal keep this download's
// own texts; the transfer itself (no redirects, the cap, the cancel flag) is the shared one.

#include <fmt/format.h>
#include <ward/rt/http/exchange.h>
#include <ward/rt/http/url.h>
#include <ward/steam/download/fetch.h>

namespace ward::steam {

namespace http = rt::http;

namespace {

// `receiving` separates a transfer that broke in the body from one that never got that far; only
// the second text names the address. A cancelled transfer gets a fixed reason in place of the
// exchange's own.
SteamError fetch_failure(http::Failure const& failure, std::string const& address)
{
    auto const reason = failure.cancelled ? std::string("the download was cancelled") : failure.reason;
    if (failure.receiving)
        return SteamError::download(fmt::format("failed to read steamcmd download body: {}", reason));
    return SteamError::download(fmt::format("failed to fetch steamcmd from {}: {}", address, reason));
}

} // namespace

// Returns the URL as the parser gives it back, and the caller uses that form for the request and
// its error texts. Plain http passes only for a loopback host.
SteamOr<std::string> check_download_address(std::string const& url)
{
    auto parsed = http::parse_url(url);
    if (!parsed)
        return steam_fail(SteamError::download(
            fmt::format("the steamcmd download address {} is not a usable URL: {}", url, parsed.error().message)));
    if (parsed->scheme == "https" || (parsed->scheme == "http" && http::is_loopback_host(parsed->host)))
        return parsed->url;
    return steam_fail(SteamError::download(fmt::format(
        "Hostwarden refused to download SteamCMD from {}: it is not an https address, and SteamCMD is a program "
        "Hostwarden runs on this machine afterwards.",
        parsed->url)));
}

// Blocks until the transfer ends, with `cancel` handed to the exchange by address, so the flag
// must live until this returns.
SteamOr<std::vector<std::byte>> fetch_steamcmd_archive(SteamCmdDownloadSpec const& spec, std::atomic<bool> const& cancel)
{
    auto address = check_download_address(spec.url);
    if (!address)
        return std::unexpected(std::move(address).error());

    http::Request request;
    request.url = *address;
    // The route states the same scheme rule as check_download_address, so the exchange applies it
    // as well.
    request.route = { .schemes = http::Schemes::HttpsOrLoopbackHttp, .proxy = http::Proxy::FromEnvironment, .ca_file = {}, .connect_to = {} };
    request.timeout = spec.timeout;
    request.connect_timeout = spec.connect_timeout;
    request.body_cap = static_cast<std::size_t>(spec.max_download_bytes);
    // A redirect, an error status or an oversized declared body is refused before a single body byte is read.
    request.read_body = http::ReadBody::OnlySuccess;
    request.oversize = http::Oversize::Refuse;

    auto outcome = http::perform(request, &cancel);
    if (!outcome)
        return steam_fail(fetch_failure(outcome.error(), *address));
    // The status is judged before the body fields, because for a refused status no body was read
    // and they would say nothing useful.
    auto const status = outcome->status;
    if (status >= 300 && status <= 399)
        return steam_fail(SteamError::download(fmt::format(
            "the steamcmd download at {} answered {} and pointed somewhere else. Hostwarden does not follow redirects "
            "for the program it is about to run, so the download was refused rather than fetched from the address it "
            "was sent to.",
            *address, status)));
    if (status < 200 || status > 299)
        return steam_fail(SteamError::download(fmt::format("steamcmd download returned an error status: HTTP status {}", status)));
    // Two texts for one cap: with a cap of 100, a declared length of 150 is quoted, while a
    // missing length or a declared 80 gives the general text.
    if (outcome->body.truncated()) {
        if (outcome->declared_length && *outcome->declared_length > spec.max_download_bytes)
            return steam_fail(SteamError::download(fmt::format("steamcmd download declared {} bytes, over the {}-byte cap",
                *outcome->declared_length, spec.max_download_bytes)));
        return steam_fail(SteamError::download(fmt::format("steamcmd download body was over the {}-byte cap", spec.max_download_bytes)));
    }
    // The exchange can succeed as a whole and still carry a body failure, so a partial body must
    // be ruled out before the bytes are handed on.
    if (outcome->body_failure)
        return steam_fail(fetch_failure(*outcome->body_failure, *address));
    return std::move(outcome->body).take_bytes();
}

} // namespace ward::steam
