// The shared HTTP exchange against a scripted loopback server: caps, body policies, redirects, scheme rules,
// failure classes without the address, and both ways of cancelling.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <ward/rt/http/perform_async.h>
#include <ward/testing/held_port.h>
#include <ward/testing/eventually.h>
#include <ward/testing/raw_http_server.h>
#include <ward/testing/run.h>

using namespace ward::rt::http;
using namespace std::chrono_literals;
using ward::testing::http_reply;
using ward::testing::RawHttpServer;
using ward::testing::RecordedRequest;
using ward::testing::Reply;

namespace {

std::string url_of(RawHttpServer const& server, std::string const& path = "/")
{
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// Gives the baseline that the tests then adjust: plain HTTP, no proxy, a generous timeout and a
// small cap. A test of another scheme must override route.schemes, or its address is refused.
Request get(std::string url, std::size_t cap = 1000)
{
    Request request;
    request.url = std::move(url);
    request.route.schemes = Schemes::Http;
    request.route.proxy = Proxy::Never;
    request.timeout = ward::testing::eventually_budget; // A case of a server that never answers sets its own.
    request.body_cap = cap;
    return request;
}

// The head declares no Content-Length, so the client cannot learn the size in advance and has to
// apply its cap while the body arrives.
Reply endless(int status = 200)
{
    Reply reply { "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n\r\n" };
    reply.endless_body_after_head = 65536;
    return reply;
}

} // namespace

TEST(Exchange, a_body_over_the_cap_ends_the_transfer_at_the_first_chunk_that_does_not_fit)
{
    RawHttpServer server { [](RecordedRequest const& request, int) {
        // The space after the path makes the match exact; without it, any longer path with the
        // same beginning would match too.
        if (request.head.starts_with("GET /endless "))
            return endless();
        return http_reply(200, "OK", std::string(2000, 'a'));
    } };
    struct Case {
        std::string path;
        std::size_t cap;
        Oversize oversize;
        std::size_t kept;
        bool truncated;
    };
    Case const cases[] = {
        { "/endless", 1048576, Oversize::KeepFirstPart, 1048576, true }, // A server streaming without end costs one cap.
        { "/endless", 1048576, Oversize::Refuse, 1048576, true },        // Nothing declared: the first chunk over it.
        { "/declared", 1000, Oversize::KeepFirstPart, 1000, true },
        { "/declared", 1000, Oversize::Refuse, 0, true }, // Refused at the head: not a single body byte is read.
        { "/declared", 2000, Oversize::Refuse, 2000, false }, // Exactly the cap is whole.
    };
    for (auto const& c : cases) {
        auto request = get(url_of(server, c.path), c.cap);
        request.oversize = c.oversize;
        auto outcome = perform(request);
        // Passing the cap is not a failure, even under Refuse: the outcome still carries the
        // status, and the cut shows only in truncated().
        ASSERT_TRUE(outcome) << c.path << ": " << outcome.error().text;
        EXPECT_EQ(outcome->status, 200) << c.path;
        EXPECT_EQ(outcome->body.truncated(), c.truncated) << c.path;
        EXPECT_EQ(outcome->body.size(), c.kept) << c.path;
        EXPECT_FALSE(outcome->body_failure) << c.path;
        if (c.path == "/declared") {
            // The declared length is reported in full even where the cap kept 1000 bytes or the
            // body was refused at the head.
            EXPECT_EQ(outcome->declared_length, 2000u);
        }
    }
}

TEST(Exchange, bodies_are_read_only_for_the_answers_the_request_wants)
{
    RawHttpServer server { [](RecordedRequest const& request, int) {
        if (request.head.starts_with("GET /ok "))
            return http_reply(200, "OK", "fine", "Retry-After: 9\r\n");
        // Two Retry-After lines with uneven blanks check both rules at once: the first one counts,
        // and its value comes back trimmed as 7.
        return http_reply(429, "Too Many Requests", "slow down", "Retry-After:  7 \r\nRetry-After: 8\r\n");
    } };
    struct Case {
        ReadBody policy;
        std::string path;
        std::string body;
    };
    Case const cases[] = {
        { ReadBody::Always, "/ok", "fine" },
        { ReadBody::Always, "/busy", "slow down" },
        { ReadBody::UnlessSuccess, "/ok", "" },
        { ReadBody::UnlessSuccess, "/busy", "slow down" },
        { ReadBody::OnlySuccess, "/ok", "fine" },
        { ReadBody::OnlySuccess, "/busy", "" },
    };
    for (auto const& c : cases) {
        auto request = get(url_of(server, c.path));
        request.read_body = c.policy;
        auto outcome = perform(request);
        ASSERT_TRUE(outcome) << c.path << ": " << outcome.error().text;
        // A body skipped by policy reads as empty text and not as an error, and the headers are
        // still available, as the next check shows.
        EXPECT_EQ(outcome->body.finish().text, c.body) << c.path;
        EXPECT_EQ(outcome->retry_after, c.path == "/ok" ? "9" : "7") << c.path; // The first value, blanks removed.
    }
}

TEST(Exchange, a_redirect_is_answered_and_never_followed)
{
    RawHttpServer server { [](RecordedRequest const& request, int) {
        if (request.head.starts_with("GET /moved "))
            return http_reply(302, "Found", "", "Location: /elsewhere\r\n");
        return http_reply(200, "OK", "followed");
    } };
    // Had the redirect been followed, the second request would have been answered with 200 and the
    // text "followed". The status and the request count below both rule that out.
    auto outcome = perform(get(url_of(server, "/moved")));
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(outcome->status, 302);
    EXPECT_EQ(outcome->location, "/elsewhere"); // As sent: resolving it is the caller's choice.
    ASSERT_EQ(server.requests().size(), 1u);
}

TEST(Exchange, a_streamed_body_never_takes_the_sink_past_the_cap)
{
    // The server's handler refers to this string, so it is declared first and is destroyed after
    // the server.
    std::string const body(1000, 'b');
    RawHttpServer server { [&](RecordedRequest const& request, int) {
        if (request.head.starts_with("GET /undeclared "))
            return ward::testing::http_ok(body, ward::testing::BodyLength::Undeclared);
        if (request.head.starts_with("GET /endless "))
            return endless();
        return ward::testing::http_ok(body);
    } };
    struct Case {
        std::string path;
        std::size_t cap;
        bool sink_accepts;
        std::optional<std::uint64_t> streamed; // What reached the sink; unset: however the chunks fell, up to the cap.
        bool cut;
        bool sink_refused;
    };
    Case const cases[] = {
        { "/declared", 1000, true, 1000, false, false },  // Exactly the cap is whole.
        { "/declared", 999, true, 0, true, false },       // Announced over the cap: refused before any body byte.
        { "/undeclared", 1000, true, 1000, false, false },
        { "/undeclared", 999, true, 0, true, false },     // The one chunk would pass the cap: not written.
        { "/endless", 300000, true, std::nullopt, true, false }, // Whole chunks only, never one byte over.
        { "/declared", 1000, false, 0, false, true },     // The sink could not keep it: the transfer ends.
    };
    // The sink gets whole chunks or nothing. With a cap of 999 the single 1000-byte chunk is
    // dropped entirely, whereas a body kept in memory would retain the first part that fits.
    for (auto const& c : cases) {
        std::string received;
        auto request = get(url_of(server, c.path), c.cap);
        // Returning false tells the exchange that the chunk was not kept, which ends the transfer.
        // The lambda refers to received and c, so it must not be called after this iteration.
        request.sink = [&](std::span<std::byte const> chunk) {
            if (!c.sink_accepts)
                return false;
            received.append(reinterpret_cast<char const*>(chunk.data()), chunk.size());
            return true;
        };
        auto outcome = perform(request);
        ASSERT_TRUE(outcome) << c.path << ": " << outcome.error().text;
        // How an endless body splits into chunks is not fixed, so that case has no exact count and
        // relies on the two size checks that follow.
        if (c.streamed) {
            EXPECT_EQ(outcome->streamed_bytes, *c.streamed) << c.path << " cap " << c.cap;
        }
        // streamed_bytes counts only what the sink accepted, so it stays 0 when the sink refuses
        // the first chunk.
        EXPECT_EQ(received.size(), outcome->streamed_bytes) << c.path;
        EXPECT_LE(received.size(), c.cap) << c.path;
        EXPECT_EQ(outcome->body.truncated(), c.cut) << c.path << " cap " << c.cap;
        // A sink's refusal and a cut at the cap are reported separately: the refusing case has
        // sink_refused set and truncated() false.
        EXPECT_EQ(outcome->sink_refused, c.sink_refused) << c.path;
        EXPECT_EQ(outcome->body.size(), 0u) << c.path; // Nothing is kept in memory beside the sink.
    }
}

TEST(Exchange, an_address_outside_the_request_schemes_is_refused_before_anything_is_sent)
{
    RawHttpServer server { [](auto const&, int) { return http_reply(200, "OK", ""); } };
    auto const port = std::to_string(server.port());
    struct Case {
        Schemes schemes;
        std::string url;
    };
    // The cases cover a scheme the setting excludes, plain HTTP to a host that is not loopback, a
    // scheme that no setting here permits, and an address whose bracket is never closed.
    Case const cases[] = {
        { Schemes::Http, "https://127.0.0.1:" + port + "/" },
        { Schemes::Https, "http://127.0.0.1:" + port + "/" },
        { Schemes::HttpsOrLoopbackHttp, "http://192.0.2.1:" + port + "/" },
        { Schemes::HttpsOrLoopbackHttp, "ftp://127.0.0.1:" + port + "/" },
        { Schemes::HttpsOrLoopbackHttp, "http://[::1" },
    };
    for (auto const& c : cases) {
        auto request = get(c.url);
        request.route.schemes = c.schemes;
        auto outcome = perform(request);
        ASSERT_FALSE(outcome) << c.url;
        EXPECT_EQ(outcome.error().kind, FailureKind::Other) << c.url;
        // The message must not repeat the address, since an address can hold credentials in its
        // path or query.
        EXPECT_EQ(outcome.error().text.find(c.url), std::string::npos) << outcome.error().text;
    }
    // This has to come before the permitted request below, which adds an entry to the server's
    // list.
    EXPECT_TRUE(server.requests().empty());

    auto request = get(url_of(server));
    // This is the same setting that refused the remote host above; here it lets plain HTTP through
    // because the host is loopback.
    request.route.schemes = Schemes::HttpsOrLoopbackHttp;
    auto local = perform(request);
    ASSERT_TRUE(local) << local.error().text;
    EXPECT_EQ(local->status, 200);
}

TEST(Exchange, failures_are_classified_and_never_carry_the_address)
{
    // One peer for each failure class: one that takes the request and never answers, one that
    // answers with something other than HTTP, and a port where connecting fails.
    RawHttpServer hung { [](auto const&, int) { return Reply { {}, true }; } };
    RawHttpServer garbage { [](auto const&, int) { return Reply { "garbage that is not HTTP\r\n\r\n" }; } };
    ward::testing::HeldTcpPort refusing;
    constexpr char secret[] = "T0kenSecretPart";
    struct Case {
        std::uint16_t port;
        FailureKind kind;
    };
    Case const cases[] = {
        { hung.port(), FailureKind::Timeout },
        { refusing.port(), FailureKind::Connect },
        { garbage.port(), FailureKind::Other },
    };
    for (auto const& c : cases) {
        auto const url = "http://127.0.0.1:" + std::to_string(c.port) + "/api/webhooks/1/" + secret;
        auto request = get(url);
        // The short budget is there for the silent server, which can end only by timing out; the
        // other two cases are expected to fail before it runs out.
        request.timeout = 300ms;
        auto outcome = perform(request);
        ASSERT_FALSE(outcome) << url;
        EXPECT_EQ(outcome.error().kind, c.kind) << outcome.error().text;
        EXPECT_FALSE(outcome.error().cancelled);
        EXPECT_FALSE(outcome.error().text.empty());
        // Both strings of the error are checked, as either could end up in a log.
        for (auto const& text : { outcome.error().text, outcome.error().reason }) {
            // The secret is searched for on its own because a message that quoted only the path
            // would pass the check for the whole address.
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
            EXPECT_EQ(text.find(url), std::string::npos) << text;
        }
    }
}

TEST(Exchange, a_cancel_flag_set_while_waiting_ends_the_transfer_at_once)
{
    // These are atomic because the server's handler writes them while the test thread is blocked
    // in perform(). They are declared before the server so that they outlive its handler.
    std::atomic<bool> cancel { false };
    std::atomic<std::chrono::steady_clock::time_point> cancelled_at {};
    RawHttpServer server { [&](auto const&, int) {
        // The time is stored before the flag is raised. The transfer can end as soon as the flag
        // is seen, and the latency below needs a valid starting point by then.
        cancelled_at = std::chrono::steady_clock::now();
        cancel = true;
        return Reply { {}, true };
    } };
    auto request = get(url_of(server));
    request.timeout = 60s; // Only the flag can end it early.
    auto outcome = perform(request, &cancel);
    // Measuring from the moment the flag was set leaves connecting and sending out of the figure.
    auto const latency = std::chrono::steady_clock::now() - cancelled_at.load();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().cancelled);
    // Cancellation has no failure kind of its own, so callers must look at the cancelled flag to
    // tell it from other errors.
    EXPECT_EQ(outcome.error().kind, FailureKind::Other);
    // The server never answers: only a transfer that missed the flag and ran on to its budget comes near this.
    EXPECT_LT(latency, request.timeout / 2) << "ended by the flag";
}

namespace {

// Races an endless transfer against a timer: the loser is cancelled through its cancellation slot.
boost::asio::awaitable<std::size_t> exchange_or_timer(Request request, std::chrono::milliseconds budget)
{
    using namespace boost::asio::experimental::awaitable_operators;
    // The expiry is counted from this construction and not from the co_await below.
    boost::asio::steady_timer timer { co_await boost::asio::this_coro::executor, budget };
    auto exchange = perform_async(std::move(request));
    auto first = co_await (std::move(exchange) || timer.async_wait(boost::asio::use_awaitable));
    // Index 0 means that the exchange finished first, whether it succeeded or failed, and 1 that
    // the timer did.
    co_return first.index();
}

// Awaits an exchange with nothing racing it, to show that the awaited form also completes normally
// when it is not cancelled.
boost::asio::awaitable<Outcome> exchange_alone(Request request)
{
    auto exchange = perform_async(std::move(request));
    co_return co_await std::move(exchange);
}

} // namespace

TEST(Exchange, cancelling_the_awaiting_operation_ends_its_transfer)
{
    RawHttpServer server { [](auto const&, int) { return Reply { {}, true }; } };
    auto request = get(url_of(server));
    request.timeout = 60s;
    auto const started = std::chrono::steady_clock::now();
    // The server stays silent and the request may take 60 s, so the 100 ms timer has to win with
    // index 1.
    EXPECT_EQ(ward::testing::run(exchange_or_timer(request, 100ms)), 1u);
    // The run waits for the cancelled transfer too: only a transfer left to run on to its budget comes near this.
    EXPECT_LT(std::chrono::steady_clock::now() - started, request.timeout / 2);

    RawHttpServer answering { [](auto const&, int) { return http_reply(200, "OK", "here"); } };
    auto answered = ward::testing::run(exchange_alone(get(url_of(answering))));
    ASSERT_TRUE(answered) << answered.error().text;
    EXPECT_EQ(answered->body.finish().text, "here");
}

TEST(Exchange, a_vetter_sees_the_connection_before_the_request_and_a_refusal_sends_nothing)
{
    RawHttpServer server { [](RecordedRequest const&, int) { return http_reply(200, "OK", "{}"); } };

    // Accepted: the vetter is told the connection the request then goes out on.
    std::optional<Connection> seen;
    auto request = get(url_of(server, "/accepted"));
    request.headers.push_back("Authorization: Basic c2VjcmV0");
    // An empty optional accepts the connection; a string refuses it and becomes the error text.
    request.vet_connection = [&](Connection const& connection) -> std::optional<std::string> {
        seen = connection;
        return std::nullopt;
    };
    auto outcome = perform(request);
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(outcome->status, 200);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->peer_address, "127.0.0.1");
    EXPECT_EQ(seen->peer_port, server.port());
    EXPECT_NE(seen->local_port, 0);
    // This count of one is the baseline for the refusals below, after which it must not have
    // grown.
    ASSERT_EQ(server.requests().size(), 1u);

    // Refused: the exchange fails as vetoed with the vetter's text, and the server receives no request at all.
    for (auto method : { Method::Get, Method::Post }) {
        // Both methods are tried, so that neither a request with a body nor one without gets out
        // ahead of the vetter.
        auto refused = get(url_of(server, "/refused"));
        refused.method = method;
        refused.headers.push_back("Authorization: Basic c2VjcmV0");
        refused.vet_connection = [](Connection const&) -> std::optional<std::string> { return "the listener is a stranger"; };
        auto failed = perform(refused);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().vetoed);
        EXPECT_EQ(failed.error().kind, FailureKind::Other);
        // The vetter's text is passed on unchanged. The vetoed flag, not the kind, sets this
        // failure apart from others of kind Other.
        EXPECT_EQ(failed.error().text, "the listener is a stranger");
        EXPECT_FALSE(failed.error().cancelled);
    }
    EXPECT_EQ(server.requests().size(), 1u) << "no byte of a refused request reached the server";

    // Without a listener there is no connection to vet: the usual connect failure, not a veto.
    ward::testing::HeldTcpPort const closed;
    auto nowhere = get("http://127.0.0.1:" + std::to_string(closed.port()) + "/");
    bool asked = false;
    // Records whether the vetter was called at all, since its answer alone would not show that.
    nowhere.vet_connection = [&](Connection const&) -> std::optional<std::string> {
        asked = true;
        return "never";
    };
    auto refused_connection = perform(nowhere);
    ASSERT_FALSE(refused_connection);
    EXPECT_FALSE(refused_connection.error().vetoed);
    EXPECT_FALSE(asked);
}
