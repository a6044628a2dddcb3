#include <gtest/gtest.h>
#include <ward/api/error.h>

using namespace ward::api;
using ward::core::CoreErrorKind;

TEST(ApiError, display_forms_are_the_fixed_texts)
{
    struct Case {
        Error error;
        std::string text;
    };
    Case const cases[] = {
        { Error::bad_password(), "bad admin password" },
        { Error::connection_refused(), "connection refused" },
        { Error::timeout(std::chrono::seconds(60)), "request timed out after 60s" },
        { Error::http_status(500, "twelve bytes"), "server returned HTTP 500 (12 byte body, redacted — see ward_api::Error::Status)" },
        { Error::decode(), "failed to decode server response" },
        { Error::transport("Recv failure"), "transport error: Recv failure" },
        { Error::outcome_unknown(), "server write outcome is unknown; check server state before retrying" },
        { Error::client_config("could not build the REST HTTP client: x"), "HTTP client configuration failed: could not build the REST HTTP client: x" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(api_error_text(c.error), c.text);
}

TEST(ApiError, conversion_gives_the_kinds_and_texts_callers_compare)
{
    auto timeout = to_core_error(Error::timeout(std::chrono::seconds(5)));
    EXPECT_EQ(timeout.kind(), CoreErrorKind::Timeout);
    EXPECT_EQ(timeout.message(), "REST request timed out after 5s");

    auto refused = to_core_error(Error::connection_refused());
    EXPECT_EQ(refused.kind(), CoreErrorKind::Api);
    EXPECT_EQ(refused.message(), "connection refused");

    auto password = to_core_error(Error::bad_password());
    EXPECT_EQ(password.kind(), CoreErrorKind::Unauthorized);
    EXPECT_EQ(password.text(), "api error: bad admin password");

    auto status = to_core_error(Error::http_status(403, "secret body"));
    EXPECT_EQ(status.kind(), CoreErrorKind::Api);
    EXPECT_EQ(status.text().find("secret body"), std::string::npos);

    EXPECT_TRUE(to_core_error(Error::transport("x")).message().starts_with("transport error: "));
}
