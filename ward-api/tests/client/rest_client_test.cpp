// The REST client against a scripted loopback server: what goes on the wire and how each answer is classified.

#include <atomic>
#include <gtest/gtest.h>
#include <ward/api/rest_client.h>
#include <ward/rt/log.h>
#include "support/ports.h"
#include <ward/testing/raw_http_server.h>
#include <ward/testing/run.h>

using namespace ward::api;
using namespace ward::api::testing;
using namespace ward::testing;
using namespace std::chrono_literals;
using ward::core::CoreErrorKind;
using ward::core::ErrorCause;

namespace {

constexpr char password[] = "pa:ss";

RestClient client_for(std::uint16_t port, RestProfile profile = RestProfile::control()) { return RestClient { port, password, profile }; }

RestProfile short_budget(bool poll) { return { 1000ms, poll, 250ms }; }

Reply ok(std::string body = {}) { return http_reply(200, "OK", std::move(body)); }

} // namespace

TEST(RestClient, requests_carry_basic_auth_and_the_right_bodies)
{
    RawHttpServer server { [](auto const&, int) { return ok(R"({"version":"v","servername":"s","description":"d","worldguid":"w"})"); } };
    auto client = client_for(server.port());
    EXPECT_TRUE(run(client.info()));
    EXPECT_TRUE(run(client.save()));
    EXPECT_TRUE(run(client.shutdown("bye", 30)));
    EXPECT_TRUE(run(client.kick("steam_1", "go")));
    EXPECT_TRUE(run(client.ban("", "gone")));
    EXPECT_TRUE(run(client.unban("steam_1")));
    EXPECT_TRUE(run(client.announce("hello \"all\"")));
    EXPECT_TRUE(run(client.force_stop()));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 8u);
    auto auth = "Authorization: Basic " + base64_encode("admin:pa:ss");
    for (auto const& request : requests)
        EXPECT_TRUE(request.has_header_line(auth)) << request.head;

    EXPECT_TRUE(requests[0].head.starts_with("GET /v1/api/info HTTP/1.1\r\n"));
    EXPECT_EQ(requests[0].head.find("Content-Length"), std::string::npos);

    EXPECT_TRUE(requests[1].head.starts_with("POST /v1/api/save HTTP/1.1\r\n"));
    EXPECT_TRUE(requests[1].has_header_line("Content-Length: 0"));
    EXPECT_EQ(requests[1].head.find("Content-Type"), std::string::npos);
    EXPECT_EQ(requests[1].body, "");

    EXPECT_TRUE(requests[2].has_header_line("Content-Type: application/json"));
    EXPECT_EQ(requests[2].body, R"({"message":"bye","waittime":30})");
    EXPECT_EQ(requests[3].body, R"({"message":"go","userid":"steam_1"})");
    EXPECT_EQ(requests[4].body, R"({"message":"gone","userid":""})");
    EXPECT_EQ(requests[5].body, R"({"userid":"steam_1"})");
    EXPECT_EQ(requests[6].body, R"({"message":"hello \"all\""})");
    EXPECT_TRUE(requests[7].head.starts_with("POST /v1/api/stop HTTP/1.1\r\n"));
}

TEST(RestClient, statuses_are_classified_and_redirects_not_followed)
{
    RawHttpServer server { [](RecordedRequest const& request, int) {
        if (request.head.find("/info") != std::string::npos)
            return http_reply(302, "Found", "", "Location: http://127.0.0.1:1/v1/api/info\r\n");
        if (request.head.find("/players") != std::string::npos)
            return http_reply(401, "Unauthorized", "no");
        if (request.head.find("/save") != std::string::npos)
            return http_reply(401, "Unauthorized", "no");
        return http_reply(500, "Internal Server Error", "twelve bytes");
    } };
    auto client = client_for(server.port());

    auto redirected = run(client.info());
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().text(), "api error: server returned HTTP 302 (0 byte body, redacted — see ward_api::Error::Status)");

    auto refused = run(client.players());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreErrorKind::Unauthorized);
    EXPECT_EQ(refused.error().message(), "bad admin password");

    auto write_refused = run(client.save());
    ASSERT_FALSE(write_refused);
    EXPECT_EQ(write_refused.error().kind(), CoreErrorKind::Unauthorized);

    auto failed = run(client.get_text("metrics"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::Status);
    EXPECT_EQ(failed.error().status, 500);
    EXPECT_EQ(failed.error().body, "twelve bytes");
    auto failed_core = run(client.metrics());
    ASSERT_FALSE(failed_core);
    EXPECT_EQ(failed_core.error().message(), "server returned HTTP 500 (12 byte body, redacted — see ward_api::Error::Status)");
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST(RestClient, an_endless_body_is_cut_at_the_cap_without_reading_the_rest)
{
    RawHttpServer server { [](auto const&, int) {
        Reply reply { "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"version\":\"" };
        reply.endless_body_after_head = 65536;
        return reply;
    } };
    // A body without end can only finish by being cut: the control profile's 60 s budget is there to fail the test,
    // not to end the read.
    auto client = client_for(server.port());
    auto started = std::chrono::steady_clock::now();
    auto text = run(client.get_text("info"));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->ends_with("... (truncated at 1048576 bytes)"));
    EXPECT_EQ(text->size(), 1048576u + std::string_view("... (truncated at 1048576 bytes)").size());
    auto info = run(client.info());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "failed to decode server response");
    EXPECT_LT(std::chrono::steady_clock::now() - started, RestProfile::control().timeout / 2) << "cut at the cap, not ended by the budget";
}

TEST(RestClient, a_hung_get_times_out_and_a_hung_post_is_outcome_unknown_and_never_repeated)
{
    RawHttpServer server { [](auto const&, int) { return Reply { {}, true }; } };
    auto client = client_for(server.port(), short_budget(false));

    auto started = std::chrono::steady_clock::now();
    auto info = run(client.info());
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), CoreErrorKind::Timeout);
    EXPECT_EQ(info.error().text(), "timed out: REST request timed out after 1s");
    EXPECT_GE(elapsed, 900ms);
    // The server never answers: only a budget other than the 1 s one (the default 60 s, or none) comes near this.
    EXPECT_LT(elapsed, RestProfile::control().timeout / 2);
    EXPECT_EQ(server.requests().size(), 1u); // A time-out is not retried.

    auto save = run(client.save());
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().kind(), CoreErrorKind::Api);
    EXPECT_EQ(save.error().message(), "server write outcome is unknown; check server state before retrying");
    EXPECT_TRUE(save.error().has_cause(ErrorCause::OutcomeUnknown));
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(RestClient, nothing_listening_is_connection_refused_after_three_attempts_on_the_control_profile)
{
    ReservedPort nobody;
    auto port = nobody.port();
    auto control = client_for(port);
    auto started = std::chrono::steady_clock::now();
    auto info = run(control.info());
    auto control_elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), CoreErrorKind::Api);
    EXPECT_EQ(info.error().message(), "connection refused");
    EXPECT_TRUE(info.error().has_cause(ErrorCause::ConnectionRefused));
    EXPECT_GE(control_elapsed, 500ms); // Two waits of 250 ms between three attempts.

    // The poll profile with a minute between attempts: a retry would show, however loaded the machine.
    auto poll_profile = RestProfile::polling();
    poll_profile.retry_delay = 60s;
    auto poll = client_for(port, poll_profile);
    started = std::chrono::steady_clock::now();
    auto metrics = run(poll.metrics());
    EXPECT_LT(std::chrono::steady_clock::now() - started, poll_profile.retry_delay / 2) << "one attempt, no wait for a retry";
    ASSERT_FALSE(metrics);
    EXPECT_EQ(metrics.error().message(), "connection refused");

    // A write that could not connect was never delivered, so it says so rather than "outcome unknown".
    auto save = run(control.save());
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().message(), "connection refused");
    EXPECT_TRUE(save.error().has_cause(ErrorCause::ConnectionRefused)) << "never OutcomeUnknown: the write was not delivered";
}

TEST(RestClient, a_dropped_connection_is_a_transport_error_retried_for_gets_only)
{
    RawHttpServer server { [](auto const&, int) { return Reply { "garbage that is not HTTP\r\n\r\n" }; } };
    auto client = client_for(server.port());
    auto info = run(client.info());
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().has_cause(ErrorCause::Transport)) << info.error().message();
    EXPECT_TRUE(info.error().message().starts_with("transport error: ")) << info.error().message();
    EXPECT_EQ(info.error().message().find(client.base()), std::string::npos);
    EXPECT_EQ(server.requests().size(), 3u);

    auto announce = run(client.announce("hi"));
    ASSERT_FALSE(announce);
    EXPECT_EQ(announce.error().message(), "server write outcome is unknown; check server state before retrying");
    EXPECT_TRUE(announce.error().has_cause(ErrorCause::OutcomeUnknown));
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST(RestClient, control_class_calls_on_the_poll_profile_warn_first)
{
    RawHttpServer server { [](auto const&, int) { return ok(); } };
    ward::rt::log::Capture capture;
    auto poll = client_for(server.port(), RestProfile::polling());
    EXPECT_TRUE(run(poll.force_stop()));
    EXPECT_TRUE(run(poll.announce("not control-class")));
    auto events = capture.events_for("ward_api::client");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, ward::rt::log::Level::Warn);
    EXPECT_EQ(events[0].message, RestClient::poll_warning);
    EXPECT_EQ(events[0].field("call"), "force_stop");
    EXPECT_EQ(events[0].field("timeout_secs"), "5");
    EXPECT_FALSE(capture.mentions(password));

    auto control = client_for(server.port());
    EXPECT_TRUE(run(control.save()));
    EXPECT_EQ(capture.events_for("ward_api::client").size(), 1u);
}

// Some server builds write counts as floats: a whole-valued one is the count, a fraction or a negative is refused,
// and a run of refused answers logs one warning, not one per poll.
TEST(RestClient, metrics_take_whole_valued_floats_and_log_a_run_of_decode_failures_once)
{
    std::atomic<int> answer { 0 };
    std::string const answers[] = {
        R"({"serverfps":59.5,"currentplayernum":3.0,"serverframetime":16.9,"maxplayernum":32.0,"uptime":3600.0})",
        R"({"currentplayernum":2.5})",
        R"({"uptime":-1.0})",
        R"({"currentplayernum":0.0,"maxplayernum":32,"uptime":18446744073709549568.0})",
        R"({"maxplayernum":4294967296.0})",
    };
    RawHttpServer server { [&](auto const&, int) { return ok(answers[answer.load()]); } };
    ward::rt::log::Capture capture;
    auto client = client_for(server.port(), RestProfile::polling());

    auto metrics = run(client.metrics());
    ASSERT_TRUE(metrics) << metrics.error().message();
    EXPECT_EQ(metrics->currentplayernum, 3u);
    EXPECT_EQ(metrics->maxplayernum, 32u);
    EXPECT_EQ(metrics->uptime, 3600u);
    EXPECT_DOUBLE_EQ(*metrics->serverfps, 59.5);
    EXPECT_TRUE(capture.events_for("ward_api::client").empty());

    for (int refused : { 1, 2, 1 }) {
        answer = refused;
        auto failed = run(client.metrics());
        ASSERT_FALSE(failed) << answers[refused];
        EXPECT_TRUE(failed.error().has_cause(ErrorCause::BadResponse)) << failed.error().message();
    }
    auto events = capture.events_for("ward_api::client");
    ASSERT_EQ(events.size(), 1u) << "one warning for a run of refused answers";
    EXPECT_EQ(events[0].level, ward::rt::log::Level::Warn);
    EXPECT_EQ(events[0].message, RestClient::decode_warning);
    EXPECT_EQ(events[0].field("answer"), "metrics");
    EXPECT_EQ(events[0].field("bytes"), std::to_string(answers[1].size()));

    answer = 3;
    metrics = run(client.metrics());
    ASSERT_TRUE(metrics) << metrics.error().message();
    EXPECT_EQ(metrics->currentplayernum, 0u);
    EXPECT_EQ(metrics->uptime, 18446744073709549568u);
    answer = 4;
    EXPECT_FALSE(run(client.metrics())) << "a count past its range";
    EXPECT_EQ(capture.events_for("ward_api::client").size(), 2u) << "a new run after an answer that decoded";
}

// A poll asks for info, players and metrics in turn: a run of one kind's failures is one warning however many good
// answers of the other kinds come between them, and a good answer of its own kind starts a new run.
TEST(RestClient, each_kind_of_answer_has_its_own_run_of_decode_failures)
{
    std::string const good_info = R"({"version":"v","servername":"s","description":"d","worldguid":"w"})";
    std::string const good_players = R"({"players":[]})";
    std::string const good_metrics = R"({"currentplayernum":1,"maxplayernum":32,"uptime":60})";
    std::string const broken = R"({"currentplayernum":"many"})";
    std::atomic<bool> info_broken { false };
    std::atomic<bool> metrics_broken { false };
    RawHttpServer server { [&](auto const& request, int) {
        if (request.head.find("/info") != std::string::npos)
            return ok(info_broken ? broken : good_info);
        if (request.head.find("/players") != std::string::npos)
            return ok(good_players);
        return ok(metrics_broken ? broken : good_metrics);
    } };
    ward::rt::log::Capture capture;
    auto client = client_for(server.port(), RestProfile::polling());
    auto warnings_about = [&](std::string_view answer) {
        std::size_t count = 0;
        for (auto const& event : capture.events_for("ward_api::client"))
            count += event.message == RestClient::decode_warning && event.field("answer") == answer;
        return count;
    };

    metrics_broken = true;
    for (int poll = 0; poll < 4; ++poll) {
        EXPECT_TRUE(run(client.info())) << "poll " << poll;
        EXPECT_TRUE(run(client.players())) << "poll " << poll;
        EXPECT_FALSE(run(client.metrics())) << "poll " << poll;
    }
    EXPECT_EQ(warnings_about("metrics"), 1u) << "one run of metrics failures, good info and players answers between them";

    info_broken = true;
    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_FALSE(run(client.info())) << "poll " << poll;
        EXPECT_TRUE(run(client.players())) << "poll " << poll;
        EXPECT_FALSE(run(client.metrics())) << "poll " << poll;
    }
    EXPECT_EQ(warnings_about("info"), 1u) << "the info run has a warning of its own";
    EXPECT_EQ(warnings_about("metrics"), 1u) << "the metrics run goes on";

    metrics_broken = false;
    EXPECT_TRUE(run(client.metrics()));
    metrics_broken = true;
    EXPECT_FALSE(run(client.metrics()));
    EXPECT_FALSE(run(client.info()));
    EXPECT_EQ(warnings_about("metrics"), 2u) << "a good metrics answer ends the metrics run";
    EXPECT_EQ(warnings_about("info"), 1u) << "and leaves the info run as it was";
    EXPECT_EQ(capture.events_for("ward_api::client").size(), 3u);
}

TEST(RestClient, rest_text_of_a_cut_body_carries_the_note)
{
    EXPECT_EQ(rest_body_text({ "abc", true }), "abc... (truncated at 1048576 bytes)");
    EXPECT_EQ(rest_body_text({ "abc", false }), "abc");
}

TEST(RestClient, profiles_built_from_a_spec)
{
    ward::core::InstanceSpec spec;
    spec.ports.rest = 8212;
    spec.admin_password = "x";
    auto client = new_rest_client(spec);
    EXPECT_EQ(client.base(), "http://127.0.0.1:8212/v1/api/");
    EXPECT_EQ(client.timeout(), 60s);
    EXPECT_FALSE(client.poll());
    auto poll = std::dynamic_pointer_cast<RestClient>(box_poll_rest_client(spec));
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->timeout(), 5s);
    EXPECT_TRUE(poll->poll());
}

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

// Races a call against a short timer: the loser is cancelled through its cancellation slot.
boost::asio::awaitable<std::size_t> info_or_timer(RestClient client)
{
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer { co_await boost::asio::this_coro::executor, 100ms };
    auto call = client.info();
    auto first = co_await (std::move(call) || timer.async_wait(boost::asio::use_awaitable));
    co_return first.index();
}

} // namespace

TEST(RestClient, a_cancelled_call_abandons_its_transfer)
{
    RawHttpServer server { [](auto const&, int) { return Reply { {}, true }; } };
    auto client = client_for(server.port()); // 60 s budget: only cancellation can end it early.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(info_or_timer(client)), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, client.timeout() / 2) << "the cancelled transfer did not run on to its budget";
}

namespace {

/// A proof with a scripted verdict that counts how often it was asked.
struct ScriptedProof final : ward::core::RestListenerProof {
    ward::core::RestListenerVerdict verdict;
    std::atomic<int> asked { 0 };
    ward::core::RestListenerVerdict prove(std::uint16_t) override
    {
        ++asked;
        return verdict;
    }
};

} // namespace

TEST(RestClient, with_a_listener_proof_only_a_proven_listener_is_sent_the_password)
{
    RawHttpServer server { [](auto const&, int) { return ok(R"({"version":"v","servername":"s","description":"d","worldguid":"w"})"); } };
    auto proof = std::make_shared<ScriptedProof>();
    RestClient client { server.port(), password, RestProfile::control(), proof };

    proof->verdict = { ward::core::RestListenerVerdict::Kind::Proven, {} };
    EXPECT_TRUE(run(client.info()));
    EXPECT_TRUE(run(client.save()));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(proof->asked.load(), 2) << "each request is judged on its own connection";

    using Kind = ward::core::RestListenerVerdict::Kind;
    for (auto kind : { Kind::Foreign, Kind::Unprovable }) {
        auto const text = std::string("the REST port is held by \"nc\" (pid 7, user nobody), not by this server; the admin password was not sent");
        proof->verdict = { kind, text };
        proof->asked = 0;
        auto info = run(client.info());
        ASSERT_FALSE(info);
        EXPECT_TRUE(info.error().is(CoreErrorKind::Api));
        auto const cause = kind == Kind::Foreign ? ErrorCause::ListenerForeign : ErrorCause::ListenerUnproven;
        EXPECT_TRUE(info.error().has_cause(cause));
        EXPECT_EQ(info.error().message(), text);
        EXPECT_EQ(proof->asked.load(), 1) << "a refusal is not retried, even on the control profile";
        // A refused write was never delivered: not an unknown outcome.
        auto saved = run(client.save());
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().has_cause(cause)) << saved.error().text();
        auto kicked = run(client.kick("steam_1", "go"));
        ASSERT_FALSE(kicked);
        EXPECT_TRUE(kicked.error().has_cause(cause)) << kicked.error().text();
    }
    EXPECT_EQ(server.requests().size(), 2u) << "nothing reached the listener once it was not proven";
}
