/*
 * Fixes the wording of the REST client's errors and their conversion to the core error type. The
 * first two tests run tables of errors through api_error_text() and to_core_error(), and the last
 * one checks that TRY applies the same conversion when a core function passes a REST failure on.
 * The texts are compared exactly, so a change of wording has to be made here too.
 */
#include <gtest/gtest.h>
#include <type_traits>
#include <ward/api/error.h>

using namespace ward::api;
using ward::core::CoreError;
using ward::core::CoreErrorKind;
using ward::core::CoreErrorOr;
using ward::core::ErrorCause;

TEST(ApiError, display_forms_are_the_fixed_texts)
{
    struct Case {
        Error error;
        std::string text;
    };
    // A status error shows the size of the body and not its content: "twelve bytes" is 12
    // characters long, hence "12 byte body".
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

TEST(ApiError, conversion_gives_each_kind_its_core_kind_cause_and_exact_text)
{
    struct Case {
        Error error;
        CoreErrorKind kind;
        ErrorCause cause;
        std::string text;
    };
    // The prefix follows the kind: a timeout reads "timed out: REST request ..." while the others
    // here start with "api error: ". A 404 whose body is "Player is not banned" has the cause
    // NotOnServer; the 403 and the 4040 stay BadResponse. A configuration error carries no cause.
    Case const cases[] = {
        { Error::bad_password(), CoreErrorKind::Unauthorized, ErrorCause::Unauthorized, "api error: bad admin password" },
        { Error::connection_refused(), CoreErrorKind::Api, ErrorCause::ConnectionRefused, "api error: connection refused" },
        { Error::timeout(std::chrono::seconds(5)), CoreErrorKind::Timeout, ErrorCause::Timeout, "timed out: REST request timed out after 5s" },
        { Error::http_status(403, "secret body"), CoreErrorKind::Api, ErrorCause::BadResponse,
            "api error: server returned HTTP 403 (11 byte body, redacted — see ward_api::Error::Status)" },
        { Error::http_status(404, "Player is not banned"), CoreErrorKind::Api, ErrorCause::NotOnServer,
            "api error: server returned HTTP 404 (20 byte body, redacted — see ward_api::Error::Status)" },
        { Error::http_status(4040, ""), CoreErrorKind::Api, ErrorCause::BadResponse,
            "api error: server returned HTTP 4040 (0 byte body, redacted — see ward_api::Error::Status)" },
        { Error::decode(), CoreErrorKind::Api, ErrorCause::BadResponse, "api error: failed to decode server response" },
        { Error::transport("Recv failure"), CoreErrorKind::Api, ErrorCause::Transport, "api error: transport error: Recv failure" },
        { Error::outcome_unknown(), CoreErrorKind::Api, ErrorCause::OutcomeUnknown,
            "api error: server write outcome is unknown; check server state before retrying" },
        { Error::client_config("x"), CoreErrorKind::Api, ErrorCause::None, "api error: HTTP client configuration failed: x" },
    };
    for (auto const& c : cases) {
        auto converted = to_core_error(c.error);
        EXPECT_EQ(converted.kind(), c.kind) << c.text;
        EXPECT_EQ(converted.cause(), c.cause) << c.text << ": " << ward::core::error_cause_name(converted.cause());
        EXPECT_EQ(converted.text(), c.text);
        // Code that relies on the implicit conversion must get the same error as code that calls
        // to_core_error() by name.
        EXPECT_EQ(CoreError(c.error), converted) << "the implicit conversion is the named one";
    }
}

namespace {

// `TRY` over REST results inside functions returning the core error: these must compile.
CoreErrorOr<int> doubled(ApiResult<int> value)
{
    // On failure TRY returns from the function at once, so the REST error has to convert to the
    // CoreError of the return type; on success it yields the int.
    return TRY(value) * 2;
}

// The same for a result without a value: TRY_VOID only returns early on an error, and the empty
// braces report success.
CoreErrorOr<void> checked(ApiResult<void> value)
{
    TRY_VOID(value);
    return {};
}

} // namespace

TEST(ApiError, try_in_a_core_function_gives_the_named_conversion)
{
    // Stops the build if the conversion is made explicit, before any test could run.
    static_assert(std::is_convertible_v<Error, CoreError>);
    // The plain 21 converts to a successful ApiResult and comes back doubled as 42.
    EXPECT_EQ(doubled(21), 42);
    EXPECT_TRUE(checked({}));

    // The failure must arrive as the converted error, with its cause still available to callers
    // that branch on it.
    auto refused = doubled(std::unexpected(Error::connection_refused()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), to_core_error(Error::connection_refused()));
    EXPECT_TRUE(refused.error().has_cause(ErrorCause::ConnectionRefused));

    // Repeats the check through TRY_VOID, with the cause that tells callers a write may or may not
    // have happened.
    auto unknown = checked(std::unexpected(Error::outcome_unknown()));
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().has_cause(ErrorCause::OutcomeUnknown));
}
