/*
 * Runs fetch_github_text against a loopback HTTP server that sends scripted replies, and checks
 * the returned text or the error. A test starts a server, passes its address to fetch, which runs
 * the coroutine to its end, and reads the outcome from the expected value. Errors begin with the
 * command name given as context. What follows tells apart a refused status, an oversized body, bad
 * UTF-8, a transfer that broke off and a request that could not be sent.
 */
#include <hostwarden/plugin_ops/github_fetch.h>

#include <gtest/gtest.h>
#include <ward/rt/log.h>
#include <ward/testing/raw_http_server.h>
#include <ward/testing/run.h>

namespace hostwarden::plugin_ops::fetch_tests {
namespace {

using ward::testing::BodyLength;
using ward::testing::RawHttpServer;
using ward::testing::RecordedRequest;
using ward::testing::Reply;

// Comes back twice on a failure: as the prefix of the error text and as the command field of the
// log entry.
constexpr std::string_view context = "paldefender_versions";

/// The release client's settings over plain http to the loopback server.
GithubClient loopback_client()
{
    // Starting from the real release client keeps its headers and other settings under test. Only
    // two things change: plain http is allowed to loopback, without which the server's address
    // would be refused, and no proxy may take the request.
    auto client = github_release_client();
    client.route.schemes = ward::rt::http::Schemes::HttpsOrLoopbackHttp;
    client.route.proxy = ward::rt::http::Proxy::Never;
    return client;
}

std::expected<std::string, std::string> fetch(std::string const& url, GithubClient client = loopback_client())
{
    return ward::testing::run(fetch_github_text(std::move(client), url, std::string { context }));
}

RawHttpServer serving(Reply reply)
{
    // The handler keeps the reply and returns a copy for each request, so a repeated request would
    // get the same answer.
    return RawHttpServer { [reply = std::move(reply)](RecordedRequest const&, int) { return reply; } };
}

TEST(GithubFetch, answers_the_body_as_text_and_sends_the_clients_headers)
{
    RawHttpServer server { [](RecordedRequest const&, int) { return ward::testing::http_ok(R"([{"tag_name":"v1.2.0"}])"); } };
    auto text = fetch(server.url("/repos/owner/PalDefender/releases"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, R"([{"tag_name":"v1.2.0"}])");

    auto requests = server.requests();
    // Exactly one request per fetch: a successful answer must not be asked for again.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].head.starts_with("GET /repos/owner/PalDefender/releases HTTP/1.1\r\n")) << requests[0].head;
    EXPECT_TRUE(requests[0].has_header_line("Accept: application/vnd.github+json")) << requests[0].head;
    // Only the start of the value is compared, so the test does not depend on what follows the
    // slash.
    EXPECT_NE(requests[0].head.find("\r\nUser-Agent: Hostwarden/"), std::string::npos) << requests[0].head;
}

TEST(GithubFetch, an_empty_body_is_an_empty_text)
{
    auto server = serving(ward::testing::http_ok(""));
    auto text = fetch(server.url("/releases"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "");
}

TEST(GithubFetch, a_status_outside_success_fails_with_the_status_without_reading_the_body)
{
    // 302 belongs to the failures: this client reports a redirect and does not follow it.
    for (int status : { 404, 403, 500, 302 }) {
        // The head is followed by a body without end: only an exchange that stops at the head can answer.
        auto server = serving(Reply { .bytes = "HTTP/1.1 " + std::to_string(status) + " Nope\r\nConnection: close\r\n\r\n", .endless_body_after_head = 4096 });
        auto text = fetch(server.url("/releases"));
        ASSERT_FALSE(text) << status;
        EXPECT_EQ(text.error(), "paldefender_versions failed: GitHub returned HTTP " + std::to_string(status));
    }
}

TEST(GithubFetch, a_body_of_exactly_the_limit_is_read_and_one_byte_more_is_refused)
{
    struct Case {
        std::size_t size;
        BodyLength length;
        bool accepted;
    };
    // The limit is 4194304 bytes. With a declared length the excess could be seen in the head;
    // without one it shows only by counting what arrives, so both sizes are tried both ways.
    Case const cases[] {
        { github_body_limit, BodyLength::Declared, true },
        { github_body_limit, BodyLength::Undeclared, true },
        { github_body_limit + 1, BodyLength::Declared, false },
        { github_body_limit + 1, BodyLength::Undeclared, false },
    };
    for (auto const& c : cases) {
        auto server = serving(ward::testing::http_ok(std::string(c.size, 'a'), c.length));
        auto text = fetch(server.url("/releases"));
        auto const label = std::to_string(c.size) + (c.length == BodyLength::Declared ? " declared" : " undeclared");
        if (c.accepted) {
            ASSERT_TRUE(text) << label << ": " << text.error();
            EXPECT_EQ(text->size(), c.size) << label;
        } else {
            ASSERT_FALSE(text) << label;
            EXPECT_EQ(text.error(), "paldefender_versions failed: GitHub response exceeded 4194304 bytes") << label;
        }
    }
}

TEST(GithubFetch, a_body_without_end_is_refused_once_it_passes_the_limit)
{
    // Neither a declared length nor an end of the body can stop this read; the fetch has to give
    // up by its own count while bytes are still coming.
    auto server = serving(Reply { .bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", .endless_body_after_head = 65536 });
    auto text = fetch(server.url("/releases"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "paldefender_versions failed: GitHub response exceeded 4194304 bytes");
}

TEST(GithubFetch, bytes_that_are_not_utf8_fail_with_where_the_decoding_stopped)
{
    struct Case {
        std::string body;
        std::string error;
    };
    // The index is the number of good bytes before the fault: "ok " is 3 bytes, "[" is 1, "euro "
    // is 5 and "cut " is 4. E2 82 is a correct start of a three-byte character that lacks its last
    // byte, hence incomplete. After E0 the next byte must be at least A0, so 80 is invalid
    // whatever might follow.
    Case const cases[] {
        { "ok \xff end", "invalid utf-8 sequence from index 3" },
        { "[\xed\xa0\x80]", "invalid utf-8 sequence from index 1" }, // A surrogate's encoding.
        { "euro \xe2\x82", "incomplete utf-8 byte sequence from index 5" },
        { "cut \xe0\x80", "invalid utf-8 sequence from index 4" }, // Cut short, but wrong already: an overlong form.
    };
    for (auto const& c : cases) {
        auto server = serving(ward::testing::http_ok(c.body));
        auto text = fetch(server.url("/releases"));
        ASSERT_FALSE(text) << c.error;
        EXPECT_EQ(text.error(), "paldefender_versions failed: " + c.error);
    }
}

TEST(GithubFetch, a_body_that_breaks_off_fails_with_the_clients_description)
{
    // The head promises 100 bytes, but only the 5 of "short" are sent before the connection
    // closes.
    auto server = serving(Reply { .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort" });
    auto text = fetch(server.url("/releases"));
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("paldefender_versions failed: ")) << text.error();
    // "GitHub request failed" is reserved for requests that got no answer, and here a head had
    // already arrived.
    EXPECT_EQ(text.error().find("GitHub"), std::string::npos) << "an answer was received: " << text.error();
}

TEST(GithubFetch, a_refused_connection_fails_as_a_request_that_could_not_be_sent_and_is_logged_once)
{
    std::string url;
    {
        auto gone = serving(ward::testing::http_ok(""));
        url = gone.url("/releases");
    } // Nothing listens on the port any more.
    ward::rt::log::Capture capture;
    auto text = fetch(url);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("paldefender_versions failed: GitHub request failed: ")) << text.error();

    auto logged = capture.events_for("hostwarden_lib::error");
    // One failure writes one entry. The command travels as a field, while the message is the same
    // fixed text.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "command failed");
    EXPECT_EQ(logged[0].field("command"), "paldefender_versions");
}

TEST(GithubFetch, the_release_client_never_speaks_plain_http)
{
    auto server = serving(ward::testing::http_ok("[]"));
    // The server is up and would answer, so the failure comes from the scheme alone. The empty
    // request list below shows that nothing was sent before the refusal.
    auto text = fetch(server.url("/releases"), github_release_client());
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().starts_with("paldefender_versions failed: GitHub request failed: ")) << text.error();
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace hostwarden::plugin_ops::fetch_tests
