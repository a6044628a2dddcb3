/*
 * Checks the rules that decide which request may reach a command: `check` sorts a request by its
 * path, Host, Origin, cookies, token and key into a verdict, and `redeem` turns a launch key into
 * a session token. Keys come from `mint_launch_url`, tokens from `redeem` or `issue_token`, and
 * `check` accepts either kind of token. The remaining tests take the token out of a WebSocket's
 * subprotocol list, compare secrets, and make sure that keys and tokens are hidden in report text,
 * which rests on a list shared by the whole process.
 */
#include "shell/access.h"
#include <gtest/gtest.h>
#include <hostwarden/reporter/known_secrets.h>
#include <hostwarden/reporter/redaction.h>
#include <sodium.h>

using namespace hostwarden::shell;

namespace {

// `#key=` is five characters, so the key starts right behind it; the URL must contain the marker.
std::string key_of(std::string const& url) { return url.substr(url.find("#key=") + 5); }

} // namespace

TEST(Access, only_a_live_token_with_the_exact_host_and_origin_reaches_a_command)
{
    // 0 means set up now, 1 already set up by an earlier test, and only -1 is a failure.
    ASSERT_GE(sodium_init(), 0);
    AccessRules rules { 4711 };
    auto const token = rules.issue_token();
    // As long as a real token, so it is refused for its content and not its length.
    std::string const wrong(64, 'b');
    using V = std::vector<std::string_view>;
    V const host { "127.0.0.1:4711" };
    V const origin { "http://127.0.0.1:4711" };
    struct Case {
        char const* what;
        std::string_view path;
        // One entry for each header line of that name, so a missing header, a single one and a
        // repeated one stay distinct.
        V host, origin, cookie, token, key;
        AccessVerdict verdict;
    };
    // Origin may be absent but must match when present. A repeated header is Malformed even if its
    // first value is good, and even for a public path. The trade is KeyExchange with a key nobody
    // minted: `check` only names the route, and `redeem` judges the key.
    Case const cases[] {
        { "a good call", "/ipc/app_version", host, origin, {}, { token }, {}, AccessVerdict::Session },
        { "a good call without Origin", "/ipc/app_version", host, {}, {}, { token }, {}, AccessVerdict::Session },
        { "no token", "/ipc/app_version", host, origin, {}, {}, {}, AccessVerdict::Unauthenticated },
        { "a wrong token", "/ipc/app_version", host, origin, {}, { wrong }, {}, AccessVerdict::Unauthenticated },
        { "an empty token", "/ipc/ws", host, origin, {}, { "" }, {}, AccessVerdict::Unauthenticated },
        { "the token as a cookie", "/ipc/app_version", host, origin, { "hostwarden_session=" + token }, {}, {}, AccessVerdict::Unauthenticated },
        { "an asset without anything", "/", host, {}, {}, {}, {}, AccessVerdict::Public },
        { "an asset under a path", "/assets/index.js", host, {}, {}, {}, {}, AccessVerdict::Public },
        { "the session trade", "/ipc/session", host, origin, {}, {}, { wrong }, AccessVerdict::KeyExchange },
        { "wrong Host (rebinding)", "/ipc/app_version", { "evil.example:4711" }, {}, {}, { token }, {}, AccessVerdict::Forbidden },
        { "an asset under a wrong Host", "/", { "evil.example:4711" }, {}, {}, {}, {}, AccessVerdict::Forbidden },
        { "no Host", "/", {}, {}, {}, {}, {}, AccessVerdict::Forbidden },
        { "localhost Host", "/ipc/app_version", { "localhost:4711" }, {}, {}, { token }, {}, AccessVerdict::Forbidden },
        { "Host without port", "/ipc/app_version", { "127.0.0.1" }, {}, {}, { token }, {}, AccessVerdict::Forbidden },
        { "foreign Origin", "/ipc/app_version", host, { "http://evil.example" }, {}, { token }, {}, AccessVerdict::Forbidden },
        { "null Origin", "/ipc/app_version", host, { "null" }, {}, { token }, {}, AccessVerdict::Forbidden },
        { "Origin of another port", "/ipc/app_version", host, { "http://127.0.0.1:4712" }, {}, { token }, {}, AccessVerdict::Forbidden },
        { "the trade from a foreign page", "/ipc/session", host, { "http://evil.example" }, {}, {}, { wrong }, AccessVerdict::Forbidden },
        { "two Hosts, the first good", "/ipc/app_version", { host[0], "evil.example" }, {}, {}, { token }, {}, AccessVerdict::Malformed },
        { "two Origins, the first good", "/ipc/app_version", host, { origin[0], "http://evil.example" }, {}, { token }, {}, AccessVerdict::Malformed },
        { "two Cookie headers", "/", host, {}, { "a=1", "b=2" }, {}, {}, AccessVerdict::Malformed },
        { "two tokens", "/ipc/app_version", host, origin, {}, { token, token }, {}, AccessVerdict::Malformed },
        { "two keys", "/ipc/session", host, origin, {}, {}, { wrong, wrong }, AccessVerdict::Malformed },
    };
    for (auto const& c : cases) {
        AccessRequest request { c.path, c.host, c.origin, c.cookie, c.token, c.key };
        EXPECT_EQ(rules.check(request), c.verdict) << c.what;
    }
}

TEST(Access, a_launch_key_sits_in_the_fragment_and_is_traded_once)
{
    ASSERT_GE(sodium_init(), 0);
    AccessRules rules { 80 };
    auto const url = rules.mint_launch_url();
    // Browsers do not send the fragment to the server, so the key stays out of the request line.
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:80/#key=")) << url;
    auto const key = key_of(url);
    EXPECT_EQ(key.size(), 64u);

    EXPECT_FALSE(rules.redeem(std::string(64, 'c'))) << "a key never minted";
    auto token = rules.redeem(key);
    ASSERT_TRUE(token);
    EXPECT_NE(*token, key) << "the session is not the key";
    EXPECT_FALSE(rules.redeem(key)) << "a replayed key";
    AccessRequest call { "/ipc/app_version", { "127.0.0.1:80" }, {}, {}, { *token }, {} };
    EXPECT_EQ(rules.check(call), AccessVerdict::Session);

    // A second start prints a fresh key; both outstanding keys work once each.
    auto const first = key_of(rules.mint_launch_url()), second = key_of(rules.mint_launch_url());
    EXPECT_NE(first, second);
    // Redeemed in the reverse order of minting, which shows that a newer key does not cancel an
    // older one.
    EXPECT_TRUE(rules.redeem(second));
    EXPECT_TRUE(rules.redeem(first));
    EXPECT_EQ(rules.check(call), AccessVerdict::Session) << "older sessions stay";
}

TEST(Access, the_socket_token_travels_beside_the_shells_subprotocol)
{
    struct Case {
        std::string_view protocols;
        std::optional<std::string_view> token;
    };
    // Order and the space after the comma do not matter, but the list must offer `hostwarden`
    // itself and exactly one token entry; two tokens give none rather than the first.
    Case const cases[] {
        { "hostwarden, hostwarden.token.abc", "abc" },
        { "hostwarden.token.abc,hostwarden", "abc" },
        { "hostwarden.token.abc", std::nullopt },
        { "hostwarden", std::nullopt },
        { "chat, hostwarden.token.abc", std::nullopt },
        { "hostwarden, hostwarden.token.a, hostwarden.token.b", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(token_from_socket_protocols(c.protocols), c.token) << c.protocols;
}

TEST(Access, secrets_are_fresh_32_byte_values)
{
    auto a = fresh_secret(), b = fresh_secret();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    // Two empty strings do not match, so a missing secret cannot equal another missing one.
    EXPECT_FALSE(equal_secrets("", ""));
    EXPECT_FALSE(equal_secrets("abc", "abcd"));
    EXPECT_TRUE(equal_secrets(a, a));
}

// A crash report never carries a launch key or a session token, whichever way the bridge handed it out.
TEST(Access, every_key_and_token_is_one_a_crash_report_hides)
{
    ASSERT_GE(sodium_init(), 0);
    // The list is shared by the process; clearing it here and at the end keeps tests from seeing
    // each other's secrets.
    hostwarden::reporter::forget_known_secrets();
    AccessRules rules { 4711 };
    auto const key = key_of(rules.mint_launch_url());
    auto const traded = rules.redeem(key);
    ASSERT_TRUE(traded);
    auto const issued = rules.issue_token();
    // Covers the three ways to get a secret, each in other surroundings: between spaces, before a
    // comma and inside JSON quotes.
    auto const text = "key " + key + " traded for " + *traded + R"(, window {"token":")" + issued + R"("})";
    EXPECT_EQ(hostwarden::reporter::redact_report_text(text, {}), R"(key <secret> traded for <secret>, window {"token":"<secret>"})");
    hostwarden::reporter::forget_known_secrets();
}
