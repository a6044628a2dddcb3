/*
 * Checks how a SteamError turns into the core library's error type, both by calling to_core_error
 * and by the implicit conversion that TRY needs. The two helper functions return core results from
 * Steam results, so part of the check happens at compile time; the tests then compare kind, cause
 * and text.
 */
#include <cerrno>
#include <gtest/gtest.h>
#include <type_traits>
#include <ward/steam/steam_ops.h>

namespace ward::steam {
namespace {

using core::CoreError;
using core::CoreErrorKind;
using core::ErrorCause;

// `TRY` over SteamCMD results inside functions returning the core error: these must compile.
core::CoreErrorOr<int> doubled(SteamOr<int> value)
{
    // A failure leaves this function as a SteamError although the return type carries a CoreError,
    // so the implicit conversion has to exist.
    return TRY(value) * 2;
}

core::CoreErrorOr<void> checked(SteamOr<void> value)
{
    TRY_VOID(value);
    return {};
}

TEST(SteamError, each_kind_becomes_the_steam_variant_with_its_text_and_cause)
{
    struct Case {
        SteamError error;
        ErrorCause cause;
        char const* text;
    };
    // ENOENT and ENOSPC carry a cause that callers can test for, while EACCES maps to None and
    // keeps only its text. The steam() message follows "steam error: " directly; the other kinds
    // put their own label in between.
    Case const cases[] = {
        { SteamError::io_errno(ENOENT), ErrorCause::NotFound, "steam error: io error: No such file or directory" },
        { SteamError::io_errno(ENOSPC), ErrorCause::DiskFull, "steam error: io error: No space left on device" },
        { SteamError::io_errno(EACCES), ErrorCause::None, "steam error: io error: Permission denied" },
        { SteamError::parse("missing \"buildid\""), ErrorCause::None, "steam error: parse error: missing \"buildid\"" },
        { SteamError::process("the run of steamcmd.sh was cancelled"), ErrorCause::None,
            "steam error: process error: the run of steamcmd.sh was cancelled" },
        { SteamError::download("HTTP 404"), ErrorCause::None, "steam error: download error: HTTP 404" },
        { SteamError::steam("SteamCMD exited with status 8"), ErrorCause::None, "steam error: SteamCMD exited with status 8" },
    };
    for (auto const& c : cases) {
        auto converted = to_core_error(c.error);
        EXPECT_EQ(converted.kind(), CoreErrorKind::Steam) << c.text;
        EXPECT_EQ(converted.cause(), c.cause) << c.text << ": " << core::error_cause_name(converted.cause());
        EXPECT_EQ(converted.text(), c.text);
        EXPECT_EQ(CoreError(c.error), converted) << "the implicit conversion is the named one";
    }
}

TEST(SteamError, try_in_a_core_function_gives_the_named_conversion)
{
    static_assert(std::is_convertible_v<SteamError, CoreError>);
    EXPECT_EQ(doubled(21), 42);
    EXPECT_TRUE(checked({}));

    auto error = SteamError::steam("SteamCMD is not installed for this data directory (import-only).");
    auto failed = doubled(std::unexpected(error));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), to_core_error(error));

    // The cause must survive the early return too: ENOSPC goes in as a SteamError and comes out as
    // DiskFull.
    auto full = checked(std::unexpected(SteamError::io_errno(ENOSPC)));
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().has_cause(ErrorCause::DiskFull));
}

} // namespace
} // namespace ward::steam
