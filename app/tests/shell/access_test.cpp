#include "shell/access.h"
#include <gtest/gtest.h>

using namespace hostwarden::shell;

TEST(Access, only_the_cookie_with_the_exact_host_and_origin_gets_in)
{
    std::string const secret(64, 'a');
    AccessRules rules { 4711, secret };
    std::string const cookie = std::string { session_cookie_name } + "=" + secret;
    std::string const wrong_cookie = std::string { session_cookie_name } + "=" + std::string(64, 'b');
    std::string const key_target = "/?key=" + secret;
    struct Case {
        char const* what;
        std::string target, host;
        std::optional<std::string> origin;
        std::string cookie;
        AccessVerdict verdict;
    };
    Case const cases[] {
        { "a good call", "/ipc/app_version", "127.0.0.1:4711", "http://127.0.0.1:4711", cookie, AccessVerdict::Allowed },
        { "a good page load without Origin", "/", "127.0.0.1:4711", std::nullopt, "theme=1; " + cookie, AccessVerdict::Allowed },
        { "no cookie", "/ipc/app_version", "127.0.0.1:4711", "http://127.0.0.1:4711", "", AccessVerdict::Forbidden },
        { "wrong cookie", "/ipc/app_version", "127.0.0.1:4711", std::nullopt, wrong_cookie, AccessVerdict::Forbidden },
        { "a planted second cookie", "/", "127.0.0.1:4711", std::nullopt, cookie + "; " + wrong_cookie, AccessVerdict::Forbidden },
        { "cookie of another name", "/", "127.0.0.1:4711", std::nullopt, "other=" + secret, AccessVerdict::Forbidden },
        { "wrong Host (rebinding)", "/ipc/app_version", "evil.example:4711", std::nullopt, cookie, AccessVerdict::Forbidden },
        { "localhost Host", "/", "localhost:4711", std::nullopt, cookie, AccessVerdict::Forbidden },
        { "Host without port", "/", "127.0.0.1", std::nullopt, cookie, AccessVerdict::Forbidden },
        { "foreign Origin", "/ipc/app_version", "127.0.0.1:4711", "http://evil.example", cookie, AccessVerdict::Forbidden },
        { "null Origin", "/ipc/app_version", "127.0.0.1:4711", "null", cookie, AccessVerdict::Forbidden },
        { "Origin of another port", "/ipc/app_version", "127.0.0.1:4711", "http://127.0.0.1:4712", cookie, AccessVerdict::Forbidden },
        { "the key exchange", key_target, "127.0.0.1:4711", std::nullopt, "", AccessVerdict::KeyExchange },
        { "a wrong key", "/?key=" + std::string(64, 'b'), "127.0.0.1:4711", std::nullopt, "", AccessVerdict::Forbidden },
        { "a wrong key with a good cookie", "/?key=x", "127.0.0.1:4711", std::nullopt, cookie, AccessVerdict::Forbidden },
        { "the key with more parameters", key_target + "&a=1", "127.0.0.1:4711", std::nullopt, "", AccessVerdict::Forbidden },
        { "the key under a wrong Host", key_target, "evil.example", std::nullopt, "", AccessVerdict::Forbidden },
        { "the key from a foreign page", key_target, "127.0.0.1:4711", "http://evil.example", "", AccessVerdict::Forbidden },
    };
    for (auto const& c : cases) {
        AccessRequest request { c.target, c.host, c.origin ? std::optional<std::string_view> { *c.origin } : std::nullopt, c.cookie };
        EXPECT_EQ(rules.check(request), c.verdict) << c.what;
    }
}

TEST(Access, the_cookie_is_http_only_and_same_site_strict)
{
    AccessRules rules { 80, "s" };
    EXPECT_EQ(rules.session_cookie(), "hostwarden_session=s; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(rules.launch_url(), "http://127.0.0.1:80/?key=s");
}

TEST(Access, secrets_are_fresh_32_byte_values)
{
    auto a = fresh_secret(), b = fresh_secret();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_FALSE(equal_secrets("", ""));
    EXPECT_FALSE(equal_secrets("abc", "abcd"));
    EXPECT_TRUE(equal_secrets(a, a));
}
