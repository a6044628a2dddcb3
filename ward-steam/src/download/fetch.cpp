#include <arpa/inet.h>
#include <cstring>
#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <ward/steam/download/fetch.h>
#include <ward/steam/text.h>

namespace ward::steam {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
}

bool is_local_host(std::string host)
{
    if (equals_ascii_ci(host, "localhost"))
        return true;
    while (!host.empty() && host.front() == '[')
        host.erase(host.begin());
    while (!host.empty() && host.back() == ']')
        host.pop_back();
    in_addr v4 {};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

// NB: libcurl initialises OpenSSL, which keeps per-thread state for the thread that first initialises it. Doing
// that on the main thread at start-up, rather than on a blocking-pool thread that never ends, lets the state be
// released at exit.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
} const curl_global;

struct Transfer {
    SteamCmdDownloadSpec const* spec;
    std::atomic<bool> const* cancel;
    CURL* easy { nullptr };
    std::vector<std::byte> body;
    std::optional<SteamError> failure; // Why a callback stopped the transfer.
};

// At the end of the response headers: refuse a redirect, an error status or an oversized declared body before a
// single body byte is read.
size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line { data, size * count };
    if (line != "\r\n" && line != "\n")
        return size * count;
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200)
        return size * count;
    char* effective = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (status >= 300 && status <= 399) {
        transfer.failure = SteamError::download(fmt::format(
            "the steamcmd download at {} answered {} and pointed somewhere else. Hostwarden does not follow redirects "
            "for the program it is about to run, so the download was refused rather than fetched from the address it "
            "was sent to.",
            effective ? effective : transfer.spec->url, status));
        return 0;
    }
    if (status < 200 || status > 299) {
        transfer.failure = SteamError::download(fmt::format("steamcmd download returned an error status: HTTP status {}", status));
        return 0;
    }
    curl_off_t declared = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared >= 0 && static_cast<std::uint64_t>(declared) > transfer.spec->max_download_bytes) {
        transfer.failure = SteamError::download(fmt::format("steamcmd download declared {} bytes, over the {}-byte cap",
            declared, transfer.spec->max_download_bytes));
        return 0;
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto const bytes = size * count;
    if (bytes == 0)
        return 0;
    auto const* first = reinterpret_cast<std::byte const*>(data);
    transfer.body.insert(transfer.body.end(), first, first + bytes);
    if (transfer.body.size() > transfer.spec->max_download_bytes) {
        transfer.failure = SteamError::download(
            fmt::format("steamcmd download body was over the {}-byte cap", transfer.spec->max_download_bytes));
        return 0;
    }
    return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    return transfer.cancel->load() ? 1 : 0;
}

} // namespace

SteamOr<std::string> check_download_address(std::string const& url)
{
    std::unique_ptr<CURLU, UrlDeleter> parsed { curl_url() };
    if (!parsed)
        return steam_fail(SteamError::download(fmt::format("the steamcmd download address {} is not a usable URL: out of memory", url)));
    if (auto rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return steam_fail(SteamError::download(
            fmt::format("the steamcmd download address {} is not a usable URL: {}", url, curl_url_strerror(rc))));
    auto rendered = url_part(parsed.get(), CURLUPART_URL).value_or(url);
    auto scheme = url_part(parsed.get(), CURLUPART_SCHEME).value_or("");
    if (scheme == "https")
        return rendered;
    auto host = url_part(parsed.get(), CURLUPART_HOST);
    if (scheme == "http" && host && is_local_host(*host))
        return rendered;
    return steam_fail(SteamError::download(fmt::format(
        "Hostwarden refused to download SteamCMD from {}: it is not an https address, and SteamCMD is a program "
        "Hostwarden runs on this machine afterwards.",
        rendered)));
}

SteamOr<std::vector<std::byte>> fetch_steamcmd_archive(SteamCmdDownloadSpec const& spec, std::atomic<bool> const& cancel)
{
    auto address = check_download_address(spec.url);
    if (!address)
        return std::unexpected(std::move(address).error());

    std::unique_ptr<CURL, EasyDeleter> easy { curl_easy_init() };
    if (!easy)
        return steam_fail(SteamError::download("failed to build the steamcmd download client: curl_easy_init failed"));
    Transfer transfer { &spec, &cancel, easy.get(), {}, std::nullopt };
    char error_buffer[CURL_ERROR_SIZE] {};
    bool const configured = curl_easy_setopt(easy.get(), CURLOPT_URL, address->c_str()) == CURLE_OK
        && curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK
        && curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
        && curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK
        && curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(spec.connect_timeout.count())) == CURLE_OK
        && curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(spec.timeout.count())) == CURLE_OK
        && curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK
        && curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &transfer) == CURLE_OK
        && curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK
        && curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &transfer) == CURLE_OK
        && curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK
        && curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &transfer) == CURLE_OK
        && curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    if (!configured)
        return steam_fail(SteamError::download(fmt::format("failed to build the steamcmd download client: {}", error_buffer)));

    auto const rc = curl_easy_perform(easy.get());
    if (transfer.failure)
        return steam_fail(std::move(*transfer.failure));
    if (rc != CURLE_OK) {
        std::string reason = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
        if (rc == CURLE_ABORTED_BY_CALLBACK && cancel.load())
            reason = "the download was cancelled";
        if (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE)
            return steam_fail(SteamError::download(fmt::format("failed to read steamcmd download body: {}", reason)));
        return steam_fail(SteamError::download(fmt::format("failed to fetch steamcmd from {}: {}", *address, reason)));
    }
    return std::move(transfer.body);
}

} // namespace ward::steam
