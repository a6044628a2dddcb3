// The webhook sender against a loopback HTTPS receiver: a test host added through the webhook settings, reached
// through a connect-to mapping and trusted through a throw-away CA, so nothing leaves the machine.

#include <gtest/gtest.h>
#include <ward/api/discord.h>
#include <ward/rt/log.h>
#include "support/ports.h"
#include <ward/testing/raw_http_server.h>
#include <ward/testing/eventually.h>
#include <ward/testing/run.h>
#include <ward/testing/tls_server.h>

using namespace ward::api;
using namespace ward::api::testing;
using namespace ward::testing;
using namespace std::chrono_literals;

namespace {

constexpr char host[] = "webhook.test";
constexpr char token[] = "T0kenSecretPart";
std::string const url = std::string("https://") + host + "/api/webhooks/4242/" + token + "?wait=true";

class DiscordNotifierTest : public ::testing::Test {
protected:
    TestCertificates certificates { host };
    TlsContext tls { certificates };
    WebhookSettings saved = webhook_settings();

    void point_at(std::uint16_t port, bool trust_ca = true)
    {
        WebhookSettings settings;
        settings.hosts.push_back(host);
        if (trust_ca)
            settings.ca_file = certificates.ca_file();
        settings.connect_to = { std::string(host) + ":443:127.0.0.1:" + std::to_string(port) };
        settings.use_proxy = false;
        settings.attempt_timeout = ward::testing::eventually_budget; // Every receiver here answers: no attempt is timed out.
        settings.wait_scale = 0.02;
        set_webhook_settings(settings);
    }
    void TearDown() override { set_webhook_settings(saved); }
};

std::vector<std::string> backoffs(ward::rt::log::Capture const& capture)
{
    std::vector<std::string> out;
    for (auto const& event : capture.events_for("ward_api::notify"))
        if (event.level == ward::rt::log::Level::Debug)
            out.push_back(event.field("backoff"));
    return out;
}

} // namespace

TEST_F(DiscordNotifierTest, a_notification_arrives_as_the_fixed_body)
{
    RawHttpServer receiver { [](auto const&, int) { return http_reply(204, "No Content", ""); }, tls.wrap() };
    point_at(receiver.port());
    auto notifier = build_discord_client(url);
    ward::core::Notification notification { "alpha", ward::core::notification::Crashed { 2 } };
    auto result = run(notifier->notify(notification));
    ASSERT_TRUE(result) << result.error().text();
    auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].head.starts_with("POST /api/webhooks/4242/T0kenSecretPart?wait=true HTTP/1.1\r\n"));
    EXPECT_TRUE(requests[0].has_header_line("Content-Type: application/json"));
    EXPECT_EQ(requests[0].body, R"x({"content":"alpha: server crashed, restarting (attempt 2)","allowed_mentions":{"parse":[]}})x");
}

TEST_F(DiscordNotifierTest, server_errors_are_tried_three_times_then_given_up)
{
    RawHttpServer receiver { [](auto const&, int) { return http_reply(503, "Service Unavailable", "busy"); }, tls.wrap() };
    point_at(receiver.port());
    ward::rt::log::Capture capture;
    auto result = run(build_discord_client(url)->post_with_retry("hello"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "api error: discord webhook returned HTTP 503 Service Unavailable");
    EXPECT_EQ(receiver.requests().size(), 3u);
    EXPECT_EQ(backoffs(capture), (std::vector<std::string> { "500ms", "500ms" }));
    auto events = capture.events_for("ward_api::notify");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].field("attempt"), "1");
    EXPECT_EQ(events[2].level, ward::rt::log::Level::Warn);
    EXPECT_EQ(events[2].message, "discord webhook still failing after 3 attempts; giving up");
    EXPECT_EQ(events[2].field("attempts"), "3");
    EXPECT_FALSE(capture.mentions(token));
}

TEST_F(DiscordNotifierTest, retry_after_is_honoured_up_to_two_seconds)
{
    RawHttpServer receiver { [](auto const&, int index) {
        char const* waits[] = { "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n", "Retry-After: 30\r\n", nullptr, "Retry-After: 1\r\n", nullptr };
        if (index < 5 && waits[index])
            return http_reply(429, "Too Many Requests", "", waits[index]);
        return http_reply(200, "OK", "");
    }, tls.wrap() };
    point_at(receiver.port());
    ward::rt::log::Capture capture;
    auto notifier = build_discord_client(url);
    EXPECT_TRUE(run(notifier->post_with_retry("one"))); // 429 (a date), 429 (30 s), delivered.
    EXPECT_TRUE(run(notifier->post_with_retry("two"))); // 429 (1 s), delivered.
    EXPECT_EQ(backoffs(capture), (std::vector<std::string> { "500ms", "2s", "1s" }));
    EXPECT_EQ(receiver.requests().size(), 5u);
}

TEST_F(DiscordNotifierTest, client_errors_are_permanent_and_bodies_are_capped)
{
    RawHttpServer receiver { [](RecordedRequest const& request, int) {
        if (request.body.find("big") != std::string::npos)
            return http_reply(400, "Bad Request", std::string(70000, 'e'));
        return http_reply(404, "Not Found", "Unknown Webhook");
    }, tls.wrap() };
    point_at(receiver.port());
    ward::rt::log::Capture capture;
    auto notifier = build_discord_client(url);
    auto missing = run(notifier->post_with_retry("small"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "discord webhook returned HTTP 404 Not Found");
    EXPECT_EQ(receiver.requests().size(), 1u);
    auto big = run(notifier->post_with_retry("big"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "discord webhook returned HTTP 400 Bad Request; response body truncated at 65536 bytes");
    EXPECT_EQ(receiver.requests().size(), 2u);
    EXPECT_TRUE(capture.events_for("ward_api::notify").empty()); // A permanent failure is not logged here.
}

TEST_F(DiscordNotifierTest, a_refused_address_sends_nothing_and_logs_nothing)
{
    RawHttpServer receiver { [](auto const&, int) { return http_reply(200, "OK", ""); }, tls.wrap() };
    point_at(receiver.port());
    ward::rt::log::Capture capture;
    for (auto bad : { "http://webhook.test/api/webhooks/1/t", "https://elsewhere.test/api/webhooks/1/t" }) {
        auto result = run(build_discord_client(bad)->post_with_retry("x"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "refusing to post to a non-Discord webhook destination");
    }
    EXPECT_TRUE(receiver.requests().empty());
    EXPECT_TRUE(capture.events().empty());
}

TEST_F(DiscordNotifierTest, send_failures_are_transient_and_never_name_the_address)
{
    // Nothing listens there, then a receiver whose certificate is not trusted.
    ReservedPort nobody;
    point_at(nobody.port());
    ward::rt::log::Capture capture;
    auto unreachable = run(build_discord_client(url)->post_with_retry("x"));
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message().starts_with("discord webhook request failed: ")) << unreachable.error().message();
    EXPECT_EQ(backoffs(capture).size(), 2u);

    RawHttpServer receiver { [](auto const&, int) { return http_reply(200, "OK", ""); }, tls.wrap() };
    point_at(receiver.port(), false);
    auto untrusted = run(build_discord_client(url)->post_with_retry("x"));
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().message().starts_with("discord webhook request failed: ")) << untrusted.error().message();
    EXPECT_TRUE(receiver.requests().empty());
    for (auto const& text : { unreachable.error().text(), untrusted.error().text() }) {
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        EXPECT_EQ(text.find("/api/webhooks"), std::string::npos) << text;
    }
    EXPECT_FALSE(capture.mentions(token));
}
