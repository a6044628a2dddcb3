#include <gtest/gtest.h>
#include <ward/api/discord.h>

using namespace ward::api;

TEST(WebhookUrlRule, accepts_only_https_webhooks_of_the_four_hosts)
{
    struct Case {
        char const* url;
        bool accepted;
    };
    Case const cases[] = {
        { "https://discord.com/api/webhooks/123/abc", true },
        { "https://discordapp.com/api/webhooks/123/abc", true },
        { "https://ptb.discord.com/api/webhooks/123/abc", true },
        { "https://canary.discord.com/api/webhooks/123/abc", true },
        { "https://discord.com:443/api/webhooks/123/abc", true },
        { "https://DISCORD.com/api/webhooks/123/abc", true },
        { "https://discord.com/api/webhooks/123/abc?wait=true", true },
        { "http://discord.com/api/webhooks/123/abc", false },
        { "https://user@discord.com/api/webhooks/123/abc", false },
        { "https://:pw@discord.com/api/webhooks/123/abc", false },
        { "https://discord.com:8443/api/webhooks/123/abc", false },
        { "https://discord.com/api/webhooks/123/abc#frag", false },
        { "https://evil.example/api/webhooks/123/abc", false },
        { "https://discord.com.evil.example/api/webhooks/123/abc", false },
        { "https://162.159.128.233/api/webhooks/123/abc", false },
        { "https://[::1]/api/webhooks/123/abc", false },
        { "https://discord.com/api/webhooks/123", false },
        { "https://discord.com/api/webhooks//abc", false },
        { "https://discord.com/api/webhooks/123/", false },
        { "https://discord.com/api/webhooks/123/abc/", false },
        { "https://discord.com/API/webhooks/123/abc", false },
        { "https://discord.com/api/webhooks/123/abc/extra", false },
        { "discord.com/api/webhooks/123/abc", false },
        { "", false },
        { "not a url", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_discord_webhook_url(c.url), c.accepted) << c.url;
}

TEST(WebhookUrlRule, hosts_are_a_setting)
{
    auto saved = webhook_settings();
    EXPECT_EQ(webhook_hosts_phrase(), "discord.com, discordapp.com, ptb.discord.com, or canary.discord.com");
    auto settings = saved;
    settings.hosts = { "webhook.test" };
    set_webhook_settings(settings);
    EXPECT_TRUE(is_discord_webhook_url("https://webhook.test/api/webhooks/1/t"));
    EXPECT_FALSE(is_discord_webhook_url("https://discord.com/api/webhooks/1/t"));
    set_webhook_settings(saved);
}

TEST(WebhookRedaction, every_form_of_the_address_is_replaced)
{
    std::string url = "https://discord.com/api/webhooks/123/SeCrEtToKeN?wait=true";
    auto text = redact_webhook_url(
        "a " + url + " b /api/webhooks/123/SeCrEtToKeN?wait=true c SeCrEtToKeN d", url);
    EXPECT_EQ(text, "a <discord webhook url redacted> b <discord webhook url redacted> c <discord webhook url redacted> d");
    EXPECT_EQ(redact_webhook_url("nothing here", ""), "nothing here");
    EXPECT_EQ(redact_webhook_url("x /api/webhooks/1/tok y", "https://discord.com/api/webhooks/1/tok"), "x <discord webhook url redacted> y");
}

TEST(WebhookRetryAfter, only_plain_whole_seconds_count)
{
    struct Case {
        std::optional<std::string> header;
        std::optional<std::uint64_t> seconds;
    };
    Case const cases[] = {
        { "30", 30 },
        { "+5", 5 },
        { "0", 0 },
        { "18446744073709551615", 18446744073709551615u },
        { "18446744073709551616", std::nullopt },
        { "", std::nullopt },
        { "+", std::nullopt },
        { "-1", std::nullopt },
        { "1.5", std::nullopt },
        { "Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt },
        { "3\x01", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_retry_after(c.header), c.seconds) << c.header.value_or("<none>");
}

TEST(WebhookBody, content_first_and_no_mentions_parsed)
{
    EXPECT_EQ(webhook_body("alpha: server \"started\""), R"({"content":"alpha: server \"started\"","allowed_mentions":{"parse":[]}})");
    EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}
