// libcurl behind perform(). NB: CURLOPT_NOSIGNAL is set because exchanges run on pool threads; a write or header
// callback that answers less than it was given ends the transfer with CURLE_WRITE_ERROR, which is how a capped
// body or a head-only answer stops. The transfer is driven through a multi handle of its own rather than
// curl_easy_perform, whose waits between progress checks took about 200 ms on an idle transfer: here a cancel
// flag is seen within one 20 ms poll.

#include <charconv>
#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>
#include <sys/socket.h>
#include <ward/rt/http/exchange.h>
#include <ward/rt/http/url.h>
#include <ward/rt/text.h>

namespace ward::rt::http {

namespace {

// NB: libcurl initialises OpenSSL, which keeps per-thread state for the thread that first initialises it. Doing
// it here, in a static initialiser that runs on the main thread before main(), rather than on a blocking-pool
// thread that never ends, lets that state be released at exit. Every program that can reach perform() links this
// file, so this is the one place it happens.
struct CurlGlobal {
    CURLcode result { curl_global_init(CURL_GLOBAL_DEFAULT) };
} const curl_global;

// How long one wait for socket activity may last before the cancel flag is looked at again.
constexpr int poll_bound_ms = 20;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

struct Transfer {
    Request const* request { nullptr };
    std::atomic<bool> const* cancel { nullptr };
    CappedBody body;
    long status { 0 };
    bool head_done { false };
    bool stopped_on_purpose { false };
    std::optional<std::string> retry_after;
    std::optional<std::uint64_t> declared_length;
    std::optional<std::string> location;
    std::uint64_t streamed_bytes { 0 };
    bool sink_refused { false };
    std::optional<std::string> veto;

    bool cancelled() const { return cancel && cancel->load(); }
};

// Blanks around a header value: the value's own characters are judged by the caller.
std::string_view header_value(std::string_view line, std::size_t name_length)
{
    auto value = line.substr(name_length);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

bool body_wanted(Transfer const& transfer)
{
    switch (transfer.request->read_body) {
    case ReadBody::Always:
        return true;
    case ReadBody::UnlessSuccess:
        return !is_success(transfer.status);
    case ReadBody::OnlySuccess:
        return is_success(transfer.status);
    }
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line (after a 1xx, for example) starts a new head.
        transfer.retry_after.reset();
        transfer.declared_length.reset();
        transfer.location.reset();
        auto space = line.find(' ');
        transfer.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
        if (transfer.status < 200)
            return size * count;
        transfer.head_done = true;
        // Decided at the end of the head, so a refused answer costs not a single body byte.
        bool const refuses = transfer.request->oversize == Oversize::Refuse || transfer.request->sink;
        bool const over_declared = refuses && transfer.declared_length
            && *transfer.declared_length > transfer.request->body_cap;
        if (over_declared)
            transfer.body.refuse();
        if (over_declared || !body_wanted(transfer)) {
            transfer.stopped_on_purpose = true;
            return 0;
        }
        if (transfer.request->on_head)
            transfer.request->on_head(transfer.declared_length);
    } else if (starts_with_ignoring_ascii_case(line, "retry-after:") && !transfer.retry_after) {
        transfer.retry_after = std::string(header_value(line, 12));
    } else if (starts_with_ignoring_ascii_case(line, "location:") && !transfer.location) {
        transfer.location = std::string(header_value(line, 9));
    } else if (starts_with_ignoring_ascii_case(line, "content-length:")) {
        std::uint64_t length = 0;
        auto value = header_value(line, 15);
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc {} && end == value.data() + value.size())
            transfer.declared_length = length;
    }
    return size * count;
}

// A streamed body: the cap is judged before the chunk reaches the sink, so the sink never holds more than the cap.
std::size_t stream_chunk(Transfer& transfer, char* data, std::size_t length)
{
    if (transfer.streamed_bytes + length > transfer.request->body_cap) {
        transfer.body.refuse();
        transfer.stopped_on_purpose = true;
        return 0;
    }
    if (!transfer.request->sink(std::span(reinterpret_cast<std::byte const*>(data), length))) {
        transfer.sink_refused = true;
        transfer.stopped_on_purpose = true;
        return 0;
    }
    transfer.streamed_bytes += length;
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.request->sink)
        return stream_chunk(transfer, data, size * count);
    if (!transfer.body.take(std::string_view(data, size * count))) {
        transfer.stopped_on_purpose = true;
        return 0;
    }
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Transfer*>(user)->cancelled() ? 1 : 0;
}

// Runs after the connection is made and before the request is written, for a new connection and a reused one.
int on_prerequest(void* user, char* peer_address, char* local_address, int peer_port, int local_port)
{
    auto& transfer = *static_cast<Transfer*>(user);
    Connection const connection { peer_address ? peer_address : "", static_cast<std::uint16_t>(peer_port),
        local_address ? local_address : "", static_cast<std::uint16_t>(local_port) };
    transfer.veto = transfer.request->vet_connection(connection);
    return transfer.veto ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

Failure failure_of(CURLcode code, char const* buffer, Transfer const& transfer)
{
    if (transfer.veto) {
        Failure failure { FailureKind::Other, *transfer.veto, *transfer.veto, false, false, true };
        return failure;
    }
    Failure failure;
    if (code == CURLE_OPERATION_TIMEDOUT)
        failure.kind = FailureKind::Timeout;
    else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST)
        failure.kind = FailureKind::Connect;
    failure.cancelled = code == CURLE_ABORTED_BY_CALLBACK && transfer.cancelled();
    failure.receiving = code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE;
    std::string const description = curl_easy_strerror(code);
    auto const detail = std::string(trim_ascii_space(buffer ? buffer : ""));
    failure.text = description;
    if (!detail.empty() && detail != description)
        failure.text += fmt::format(" ({})", detail);
    failure.reason = detail.empty() ? description : detail;
    auto const& url = transfer.request->url;
    failure.text = without_url(std::move(failure.text), url);
    failure.reason = without_url(std::move(failure.reason), url);
    return failure;
}

std::unexpected<Failure> refused(std::string text)
{
    return std::unexpected(Failure { FailureKind::Other, text, text, false, false, false });
}

// The scheme rule curl cannot express: plain http only to this machine.
std::optional<std::unexpected<Failure>> check_schemes(Request const& request)
{
    if (request.route.schemes != Schemes::HttpsOrLoopbackHttp)
        return std::nullopt;
    auto parsed = parse_url(request.url);
    if (!parsed)
        return refused(fmt::format("the address is not a usable URL: {}", parsed.error().message));
    if (parsed->scheme == "https" || (parsed->scheme == "http" && is_loopback_host(parsed->host)))
        return std::nullopt;
    return refused("the address is refused: only https, or plain http to this machine, is allowed");
}

char const* protocols_of(Schemes schemes)
{
    switch (schemes) {
    case Schemes::Http:
        return "http";
    case Schemes::Https:
        return "https";
    case Schemes::HttpsOrLoopbackHttp:
        return "http,https";
    }
    return "https";
}

// curl_easy_perform's loop, with a short bound on each wait.
CURLcode drive(CURL* easy, Transfer const& transfer)
{
    std::unique_ptr<CURLM, MultiDeleter> multi { curl_multi_init() };
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
        return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    for (int running = 1; running > 0;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (running == 0)
            break;
        if (transfer.cancelled()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(multi.get(), nullptr, 0, poll_bound_ms, nullptr) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            result = message->data.result;
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

} // namespace

namespace {

// libcurl opens its connections without close-on-exec; a program started meanwhile must not hold one.
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address)
{
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

} // namespace

ErrorOr<void> libcurl_ready()
{
    if (curl_global.result != CURLE_OK)
        return std::unexpected(Error::with_message(curl_easy_strerror(curl_global.result)));
    return {};
}

Outcome perform(Request const& request, std::atomic<bool> const* cancel)
{
    if (auto refusal = check_schemes(request))
        return *refusal;
    std::unique_ptr<CURL, EasyDeleter> easy { curl_easy_init() };
    if (!easy)
        return refused("could not create a libcurl handle");
    Transfer transfer;
    transfer.request = &request;
    transfer.cancel = cancel;
    transfer.body = CappedBody { request.body_cap };
    char error_buffer[CURL_ERROR_SIZE] {};

    List headers;
    for (auto const& header : request.headers)
        headers.reset(curl_slist_append(headers.release(), header.c_str()));
    List connect_to;
    for (auto const& entry : request.route.connect_to)
        connect_to.reset(curl_slist_append(connect_to.release(), entry.c_str()));

    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols_of(request.route.schemes));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.connect_timeout)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Identity encoding only: a compressed body would be capped after inflating, not as sent.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    if (request.vet_connection) {
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prerequest);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    }
    if (request.route.proxy == Proxy::Never)
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (request.route.ca_file)
        curl_easy_setopt(h, CURLOPT_CAINFO, request.route.ca_file->c_str());
    if (connect_to)
        curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
    if (headers)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == Method::Post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        auto const& body = request.body ? *request.body : std::string {};
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode const code = drive(h, transfer);
    bool const complete = code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.stopped_on_purpose);
    if (!complete && !transfer.head_done)
        return std::unexpected(failure_of(code, error_buffer, transfer));
    Response response;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<std::uint16_t>(status > 0 ? status : transfer.status);
    response.retry_after = std::move(transfer.retry_after);
    response.declared_length = transfer.declared_length;
    response.location = std::move(transfer.location);
    response.streamed_bytes = transfer.streamed_bytes;
    response.sink_refused = transfer.sink_refused;
    if (!complete)
        response.body_failure = failure_of(code, error_buffer, transfer);
    response.body = std::move(transfer.body);
    return response;
}

} // namespace ward::rt::http
