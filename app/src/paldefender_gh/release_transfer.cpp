// The exchanges of the release source: one GET with redirects followed by hand under the redirect policy, the
// API text within its cap, and the archive streamed into a private file within its caps.

#include <hostwarden/paldefender_gh/release_source.h>

#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <hostwarden/version.h>
#include <memory>
#include <unistd.h>
#include <sodium.h>
#include <ward/core/profile/instance_files.h>
#include <ward/rt/http/perform_async.h>
#include <ward/rt/blocking.h>
#include <ward/rt/http/status_reason.h>
#include <ward/rt/utf8.h>
#include <ward/rt/http/curl_url.h>

namespace hostwarden::paldefender_gh {

namespace {

namespace http = ward::rt::http;
namespace fs = std::filesystem;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }
// Other 3xx codes, such as 304, count as neither redirect nor success, so the callers report them
// as a failed HTTP status.
bool is_redirect(std::uint16_t status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The Location resolved against the address that answered it, or nothing when it does not resolve.
std::optional<std::string> resolve_location(std::string const& base, std::string const& location)
{
    ward::rt::http::CurlUrl url { curl_url() };
    // The order matters: once the handle holds the base, setting a second URL resolves it relative
    // to the first. A base path /a/b with the Location "c" gives /a/c, while an absolute Location
    // replaces the base.
    if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
        return std::nullopt;
    std::string resolved(text);
    curl_free(text);
    return resolved;
}

// Holds what the API call and the archive download have in common. Both callers still have to set
// body_cap themselves.
http::Request base_request(ReleaseSource const& source, std::string url)
{
    http::Request request;
    request.method = http::Method::Get;
    request.url = std::move(url);
    request.headers = { fmt::format("User-Agent: Hostwarden/{} (+https://{})", version_text, source.hosts.web) };
    request.route = source.route;
    // Set after the route is copied, so a source whose route permits more is still held to HTTPS
    // here.
    request.route.schemes = http::Schemes::Https;
    request.timeout = source.timeout;
    request.read_body = http::ReadBody::OnlySuccess;
    request.oversize = http::Oversize::Refuse;
    return request;
}

// Sends the request, following redirects the policy allows; a redirect it does not allow is the answer.
boost::asio::awaitable<http::Outcome> get_following(ReleaseSource source, http::Request request)
{
    // Passed to the policy as the number of requests sent so far. The policy refuses above 4, so
    // at most five requests go out for one call.
    std::size_t requested = 0;
    for (;;) {
        ++requested;
        auto outcome = co_await http::perform_async(request);
        // A transport error, a final status and a redirect without a Location all end the loop. A
        // redirect returned from here is not a success, so both callers turn it into an error.
        if (!outcome || !is_redirect(outcome->status) || !outcome->location)
            co_return outcome;
        auto next = resolve_location(request.url, *outcome->location);
        if (!next || !download_redirect_policy(source, requested, *next))
            co_return outcome;
        // Also becomes the base for the next Location, so a relative one resolves against the hop
        // that sent it.
        request.url = std::move(*next);
    }
}

// A random (version 4) UUID in its hyphenated lower-case form.
std::string random_uuid_text()
{
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    // Fixes the version and variant bits and leaves the rest random: a byte 6 of 0xa7 becomes
    // 0x47, and a byte 8 of 0xff becomes 0xbf.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Hyphens go before these bytes, giving groups of 8, 4, 4, 4 and 12 digits, 36 characters
        // in all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

} // namespace

ReleaseSource application_release_source()
{
    ReleaseSource source;
    source.hosts = GithubHosts { HOSTWARDEN_GITHUB_API_HOST, HOSTWARDEN_GITHUB_WEB_HOST, HOSTWARDEN_GITHUB_OBJECTS_HOST, HOSTWARDEN_GITHUB_RELEASE_ASSETS_HOST };
    // Entries are separated by ';' and their three parts by '|'. "v1|a.zip|ab12;v2|b.zip|cd34"
    // gives two pins; in the first entry the bars are at 2 and 8, so the parts are "v1", "a.zip"
    // and "ab12".
    std::string_view pins = HOSTWARDEN_PALDEFENDER_PINS;
    while (!pins.empty()) {
        auto end = pins.find(';');
        auto entry = pins.substr(0, end);
        auto first = entry.find('|');
        auto second = first == std::string_view::npos ? first : entry.find('|', first + 1);
        // An entry with fewer than two bars is skipped without an error, and its asset then counts
        // as having no pin.
        if (second != std::string_view::npos)
            source.pins.push_back({ std::string(entry.substr(0, first)), std::string(entry.substr(first + 1, second - first - 1)), std::string(entry.substr(second + 1)) });
        // The npos case needs its own branch: npos + 1 wraps to 0, so the same text would be read
        // forever.
        pins = end == std::string_view::npos ? std::string_view {} : pins.substr(end + 1);
    }
    source.route.schemes = http::Schemes::Https;
    return source;
}

// Fetches an API answer as text. The body is looked at only after the transport and the status
// have passed, and the result is valid UTF-8 or an error.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_release_text(ReleaseSource source, std::string url)
{
    auto request = base_request(source, std::move(url));
    request.headers.push_back("Accept: application/vnd.github+json");
    // NB: the capped body keeps a chunk only when it fits whole, so a body of exactly the cap is kept.
    request.body_cap = api_body_cap;
    auto outcome = co_await get_following(source, std::move(request));
    if (!outcome)
        co_return std::unexpected(fmt::format("GitHub request failed: {}", outcome.error().text));
    if (!is_success(outcome->status))
        co_return std::unexpected(fmt::format("GitHub returned HTTP {}", outcome->status));
    // Tested before body_failure, so an oversized answer is reported as such when both are set.
    if (outcome->body.truncated())
        co_return std::unexpected(fmt::format("GitHub response exceeded {} bytes", api_body_cap));
    if (outcome->body_failure)
        co_return std::unexpected(outcome->body_failure->text);
    auto bytes = std::move(outcome->body).take_bytes();
    std::string text(reinterpret_cast<char const*>(bytes.data()), bytes.size());
    // Length of the well-formed start of the text, which is also the index of the first bad byte:
    // "ab" followed by 0xff gives 2.
    auto valid = ward::rt::utf8::valid_prefix_length(text);
    if (valid != text.size())
        co_return std::unexpected(fmt::format("invalid utf-8 sequence from index {}", valid));
    co_return text;
}

fs::path paldefender_incoming_dir(fs::path const& data_root) { return data_root / "paldefender" / "incoming"; }
fs::path paldefender_downloads_dir(fs::path const& data_root) { return data_root / "paldefender" / "downloads"; }

// The returned object owns the file on disk and unlinks it when destroyed, unless it has been
// moved from. On failure no object exists, so nothing is unlinked.
ward::rt::ErrorOr<DownloadFile> DownloadFile::create(fs::path const& folder)
{
    auto path = folder / fmt::format("PalDefender-{}.zip", random_uuid_text());
    // O_EXCL makes an existing name an error, so no other file is overwritten. The descriptor is
    // opened for reading as well as writing because the digest check later reads through it.
    ward::rt::UniqueFd fd { ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600) };
    if (!fd)
        return std::unexpected(ward::rt::Error::from_syscall("open", errno));
    return DownloadFile { std::move(fd), std::move(path) };
}

// The path is emptied explicitly, since a moved-from path has an unspecified value and the
// destructor unlinks whatever path is left.
DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : m_fd(std::move(other.m_fd))
    , m_path(std::exchange(other.m_path, {}))
{
}

DownloadFile& DownloadFile::operator=(DownloadFile&& other) noexcept
{
    if (this != &other) {
        // The file held so far is removed before its path is replaced; otherwise nothing would own
        // it any more and it would stay on disk. Assigning an empty DownloadFile is therefore a
        // way to delete it.
        if (!m_path.empty())
            ::unlink(m_path.c_str());
        m_fd = std::move(other.m_fd);
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

DownloadFile::~DownloadFile()
{
    if (!m_path.empty())
        ::unlink(m_path.c_str());
}

// Streams the archive into a new private file and hands that file to the caller. Each failure
// after the file is created goes through one exit that deletes it. The digest is not checked here;
// verify_and_install_download does that.
boost::asio::awaitable<std::expected<DownloadFile, std::string>> download_release_asset(ReleaseSource source, ReleaseDownload download, fs::path incoming)
{
    auto create = [incoming]() -> std::expected<std::shared_ptr<DownloadFile>, std::string> {
        // Inside the data folder, so the operator's alone like the rest of it.
        if (auto made = ward::core::create_private_directories(incoming); !made)
            return std::unexpected(made.error().text());
        auto file = DownloadFile::create(incoming);
        if (!file)
            return std::unexpected(fmt::format("io error: {}", file.error().message));
        return std::make_shared<DownloadFile>(std::move(*file));
    };
    // Creating folders and opening the file can block, so both run on the pool and not on the
    // coroutine's thread.
    auto created = co_await ward::rt::on_blocking_pool(std::move(create));
    if (!created)
        co_return std::unexpected(std::move(created).error());
    auto file = std::move(*created);

    // The sink runs on the blocking pool while this coroutine waits for the exchange.
    auto write_error = std::make_shared<int>(0);
    // Only the number is captured by the sink. The file object stays in this coroutine's frame,
    // which keeps the descriptor open during the exchange.
    int const fd = file->fd();
    auto request = base_request(source, download.url);
    // streamed_cap can lower the limit but not raise it above archive_cap. The minimum is taken in
    // 64 bits, before the conversion to size_t.
    request.body_cap = static_cast<std::size_t>(std::min<std::uint64_t>(archive_cap, source.streamed_cap));
    request.sink = [fd, write_error](std::span<std::byte const> chunk) {
        std::size_t done = 0;
        while (done < chunk.size()) {
            // write may take only part of a chunk, so the loop resumes at done: if 4 of 10 bytes
            // are written, the next call offers the remaining 6. An interrupted call is repeated
            // from the same offset.
            auto n = ::write(fd, chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *write_error = errno;
                // The error number is kept aside because the sink can only answer true or false.
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    auto outcome = co_await get_following(source, std::move(request));
    // The first matching cause is reported. A write error comes before the size and body checks,
    // so a full disk is named as an io error even if the body is marked as cut short too.
    std::optional<std::string> failure;
    if (!outcome)
        failure = fmt::format("asset download failed: {}", outcome.error().text);
    else if (!is_success(outcome->status))
        failure = fmt::format("asset download failed: HTTP {}", http::status_with_reason(outcome->status));
    else if (*write_error != 0)
        failure = fmt::format("io error: {}", std::strerror(*write_error));
    else if (outcome->body.truncated() || (outcome->declared_length && *outcome->declared_length > archive_cap))
        failure = "downloaded asset exceeds the 100 MB size cap";
    else if (outcome->body_failure)
        failure = fmt::format("asset download failed: {}", outcome->body_failure->text);
    if (failure) {
        // Deleted on the pool, before the failure is answered.
        auto discard = [file] { *file = DownloadFile {}; };
        // Waiting here means that the file is already gone when the caller sees the error and
        // perhaps tries again.
        co_await ward::rt::on_blocking_pool(std::move(discard));
        co_return std::unexpected(std::move(*failure));
    }
    // Moving out leaves the shared object with an empty path, so its destruction does not unlink
    // the caller's file.
    co_return std::move(*file);
}

} // namespace hostwarden::paldefender_gh
