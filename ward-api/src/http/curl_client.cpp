// libcurl behind HttpClient. NB: CURLOPT_NOSIGNAL is set because exchanges run on pool threads; a write callback
// that answers less than it was given ends the transfer with CURLE_WRITE_ERROR, which is how a capped body stops.

#include <cctype>
#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <ward/api/http.h>

namespace ward::api {

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State shared by the callbacks and perform() for one exchange. perform() sets request and cancel
// before the transfer starts; both are borrowed, so they must stay alive until curl_easy_perform
// returns. The callbacks write the rest, and perform() reads it afterwards to tell a finished, a
// deliberately stopped and a failed transfer apart.
struct Transfer {
    HttpRequest const* request { nullptr };
    std::atomic<bool> const* cancel { nullptr };
    CappedBody body;
    long status { 0 };
    bool head_done { false };
    bool stopped_on_purpose { false };
    std::optional<std::string> retry_after;

    explicit Transfer(std::size_t cap) : body(cap) { }
};

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool iequals_prefix(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    // The casts matter: std::tolower is undefined for a negative value, which a plain char holding
    // a non-ASCII byte can be.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// libcurl calls this once per header line, line end included. The data is not null-terminated, so
// its length comes only from size * count. The full length is returned in every case, since
// another value would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line (after a 1xx, for example) starts a new head.
        transfer.retry_after.reset();
        auto space = line.find(' ');
        // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives "404"
        // and so 404. A line without a space gives 0, which neither completes a head nor counts as
        // a success in on_body.
        transfer.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
        // The blank line after a 1xx head does not count, because the final head is still to come.
        if (transfer.status >= 200)
            transfer.head_done = true;
    } else if (iequals_prefix(line, "retry-after:") && !transfer.retry_after) {
        // Only the trailing CR LF is removed: the value's own characters are judged by the caller.
        auto value = line.substr(12);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        // The first Retry-After of a head wins. A blank value is stored as an empty string, so it
        // stays distinct from a missing header.
        transfer.retry_after = std::string(value);
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    // A success body the caller did not ask for is dropped at its first chunk. The flag is what
    // lets perform() treat the resulting write error as a completed exchange.
    if (!transfer.request->read_success_body && transfer.status >= 200 && transfer.status <= 299) {
        transfer.stopped_on_purpose = true;
        return 0;
    }
    if (!transfer.body.take(std::string_view(data, size * count))) {
        transfer.stopped_on_purpose = true;
        return 0;
    }
    return size * count;
}

// libcurl calls this regularly during the transfer, and a nonzero result aborts it. That is how
// another thread's cancel flag ends a blocking perform(); with a null cancel the transfer simply
// runs on. An abort is not marked as on purpose, so it surfaces as a failure, or as body_error
// once the head is in.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    return transfer.cancel && transfer.cancel->load() ? 1 : 0;
}

// Joins curl's general text for the code with the handle's own detail, leaving the detail out when
// it is blank or the same. The URL is removed last, so that both halves are covered.
std::string failure_text(CURLcode code, char const* buffer, std::string_view url)
{
    std::string text = curl_easy_strerror(code);
    if (buffer && *buffer) {
        auto detail = std::string(trim(buffer));
        if (!detail.empty() && detail != text)
            text += fmt::format(" ({})", detail);
    }
    return without_url(std::move(text), url);
}

} // namespace

std::string without_url(std::string text, std::string_view url)
{
    // Searching for an empty string matches at every position and erases nothing, so the loop
    // below would not end.
    if (url.empty())
        return text;
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at))
        text.erase(at, url.size());
    return text;
}

rt::ErrorOr<std::shared_ptr<HttpClient const>> HttpClient::create(HttpClientOptions options)
{
    static std::once_flag once;
    static CURLcode init_result = CURLE_OK;
    // Global initialisation runs once per process, and concurrent callers wait for it here. The
    // result is static, so after a failure later calls report the same error instead of trying
    // again.
    std::call_once(once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_result != CURLE_OK)
        return std::unexpected(rt::Error::with_message(curl_easy_strerror(init_result)));
    return std::make_shared<HttpClient const>(std::move(options));
}

HttpOutcome HttpClient::perform(HttpRequest const& request, std::atomic<bool> const* cancel) const
{
    std::unique_ptr<CURL, EasyDeleter> easy { curl_easy_init() };
    if (!easy)
        return std::unexpected(HttpFailure { HttpFailureKind::Other, "could not create a libcurl handle" });
    Transfer transfer { request.body_cap };
    transfer.request = &request;
    transfer.cancel = cancel;
    char error_buffer[CURL_ERROR_SIZE] {};

    std::unique_ptr<curl_slist, ListDeleter> headers;
    // Appending to a non-empty list returns the same head. Ownership is released first because
    // reset() would otherwise free the list it is about to hold.
    for (auto const& header : request.headers)
        headers.reset(curl_slist_append(headers.release(), header.c_str()));
    std::unique_ptr<curl_slist, ListDeleter> connect_to;
    for (auto const& entry : m_options.connect_to)
        connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));

    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed: a 3xx comes back to the caller as an ordinary response.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, m_options.protocols.c_str());
    // The limit spans the whole transfer, connecting included. libcurl reads 0 as no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default; without this line on_progress would not run and cancel
    // would have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Identity encoding only: a compressed body would be capped after inflating, not as sent.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    // An empty proxy string also overrides the proxy environment variables, which curl would
    // otherwise consult.
    if (!m_options.use_proxy)
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (m_options.ca_file)
        curl_easy_setopt(h, CURLOPT_CAINFO, m_options.ca_file->c_str());
    if (connect_to)
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    if (headers)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == Method::Post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        auto const& body = request.body ? *request.body : std::string {};
        // The size goes in before the copy, so that curl copies exactly that many bytes, embedded
        // nulls included. The copy is needed because body ends with this block, before the
        // transfer runs.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode code = curl_easy_perform(h);
    bool complete = code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.stopped_on_purpose);
    // Only an exchange that broke before a final head arrived is an HttpFailure. A timeout halfway
    // through the body of a 500 still returns a response with status 500, the part received and
    // body_error set.
    if (!complete && !transfer.head_done) {
        HttpFailureKind kind = HttpFailureKind::Other;
        if (code == CURLE_OPERATION_TIMEDOUT)
            kind = HttpFailureKind::Timeout;
        else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST)
            kind = HttpFailureKind::Connect;
        return std::unexpected(HttpFailure { kind, failure_text(code, error_buffer, request.url) });
    }
    HttpResponse response;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<std::uint16_t>(status > 0 ? status : transfer.status);
    response.retry_after = transfer.retry_after;
    response.body = transfer.body.finish();
    if (!complete)
        response.body_error = failure_text(code, error_buffer, request.url);
    return response;
}

} // namespace ward::api
