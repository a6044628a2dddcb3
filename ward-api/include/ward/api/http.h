#pragma once

// The HTTP client under the REST client and the webhook sender: libcurl, one easy handle per exchange, run on the
// blocking pool. Redirects are never followed; the budget covers the whole exchange; bodies are read up to a cap;
// a cancel flag is checked while the transfer runs.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <ward/api/body.h>
#include <ward/rt/error.h>

namespace ward::api {

enum class Method { Get, Post };

/// One request. Header lines are "Name: value"; a body without a Content-Type is sent as is.
struct HttpRequest {
    Method method { Method::Get };
    std::string url;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout { 60000 };
    std::size_t body_cap { rest_body_cap };
    /// False: a 2xx answer's body is not read at all.
    bool read_success_body { true };
};

/// The answer: status, the first Retry-After header, the kept body, or the failure met while reading the body.
struct HttpResponse {
    std::uint16_t status { 0 };
    std::optional<std::string> retry_after;
    CappedText body;
    std::optional<std::string> body_error;
};

/// Why no answer came, in the order a cause is looked for: a time-out, then a connection that was never
/// established, then anything else (the request being cancelled among them).
enum class HttpFailureKind { Timeout, Connect, Other };

struct HttpFailure {
    HttpFailureKind kind { HttpFailureKind::Other };
    std::string text; // The HTTP client's own text, with the request URL removed.
};

using HttpOutcome = std::expected<HttpResponse, HttpFailure>;

/// How a client is built. `connect_to` entries are curl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT".
struct HttpClientOptions {
    std::string protocols { "http,https" };
    std::optional<std::string> ca_file;
    std::vector<std::string> connect_to;
    bool use_proxy { true };
};

/// A built client; safe to share, it keeps no state between exchanges.
class HttpClient {
public:
    /// Fails only when libcurl cannot be initialised.
    static rt::ErrorOr<std::shared_ptr<HttpClient const>> create(HttpClientOptions options);

    /// Runs one exchange on this thread. `cancel`, when set, aborts the transfer at its next progress check.
    HttpOutcome perform(HttpRequest const& request, std::atomic<bool> const* cancel = nullptr) const;

    HttpClientOptions const& options() const { return m_options; }

    explicit HttpClient(HttpClientOptions options) : m_options(std::move(options)) { }

private:
    HttpClientOptions m_options;
};

/// Runs `perform` on the blocking pool. Cancelling the awaiting operation (its cancellation slot) aborts the
/// transfer, which then answers an Other failure.
boost::asio::awaitable<HttpOutcome> perform_async(std::shared_ptr<HttpClient const> client, HttpRequest request);

/// Removes every occurrence of `url` from `text`.
std::string without_url(std::string text, std::string_view url);

} // namespace ward::api
