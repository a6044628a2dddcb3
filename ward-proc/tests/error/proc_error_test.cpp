/*
 * Checks how process-control errors turn into core errors, both through the named function
 * proc_error_to_core and through the conversion made when TRY passes an error on. doubled and
 * checked are small functions returning core results that exercise the macros at compile time and
 * at run time, while a table pairs process errors with the kind, cause and text expected after
 * conversion.
 */
#include <cerrno>
#include <gtest/gtest.h>
#include <type_traits>
#include <ward/proc/proc_error_to_core.h>

namespace ward::proc {
namespace {

using core::CoreError;
using core::CoreErrorKind;
using core::ErrorCause;

// `TRY` over process-control results inside functions returning the core error: these must compile.
core::CoreErrorOr<int> doubled(ProcResult<int> value)
{
    return TRY(value) * 2;
}

core::CoreErrorOr<void> checked(ProcResult<void> value)
{
    // Returns the converted error early when value holds one; the line below is reached only on
    // success.
    TRY_VOID(value);
    return {};
}

TEST(ProcError, each_kind_keeps_its_text_and_gets_its_cause_in_the_core_error)
{
    // own_text is what the process error prints by itself, core_text what it prints once
    // converted.
    struct Case {
        ProcError error;
        char const* own_text;
        CoreErrorKind kind;
        ErrorCause cause;
        char const* core_text;
    };
    // Io errors keep their text, while the other kinds gain "process error: " in front of their
    // own. Not every errno has a cause of its own: ENOENT gives NotFound and ENOSPC gives
    // DiskFull, but EACCES gives None.
    Case const cases[] = {
        { ProcError::io(ENOENT), "io error: No such file or directory", CoreErrorKind::Io, ErrorCause::NotFound,
            "io error: No such file or directory" },
        { ProcError::io("could not write server.log: No space left on device", ENOSPC), "io error: could not write server.log: No space left on device",
            CoreErrorKind::Io, ErrorCause::DiskFull, "io error: could not write server.log: No space left on device" },
        { ProcError::io(EACCES), "io error: Permission denied", CoreErrorKind::Io, ErrorCause::None, "io error: Permission denied" },
        { ProcError::spawn("fork failed"), "spawn error: fork failed", CoreErrorKind::Proc, ErrorCause::None,
            "process error: spawn error: fork failed" },
        { ProcError::kill("kill(2) refused"), "kill error: kill(2) refused", CoreErrorKind::Proc, ErrorCause::None,
            "process error: kill error: kill(2) refused" },
        { ProcError::kill_unverified("the kill of pid 5 could not be confirmed"), "kill unverified: the kill of pid 5 could not be confirmed",
            CoreErrorKind::Proc, ErrorCause::KillUnverified, "process error: kill unverified: the kill of pid 5 could not be confirmed" },
        { ProcError::sample("x"), "sample error: x", CoreErrorKind::Proc, ErrorCause::None, "process error: sample error: x" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(proc_error_text(c.error), c.own_text);
        auto converted = proc_error_to_core(c.error);
        EXPECT_EQ(converted.kind(), c.kind) << c.own_text;
        EXPECT_EQ(converted.cause(), c.cause) << c.own_text << ": " << core::error_cause_name(converted.cause());
        EXPECT_EQ(converted.text(), c.core_text);
        EXPECT_EQ(converted.os_code(), c.error.os_code) << c.own_text;
        EXPECT_EQ(CoreError(c.error), converted) << "the implicit conversion is the named one";
    }
}

TEST(ProcError, try_in_a_core_function_gives_the_named_conversion)
{
    static_assert(std::is_convertible_v<ProcError, CoreError>);
    EXPECT_EQ(doubled(21), 42);
    // Empty braces make a successful void result.
    EXPECT_TRUE(checked({}));

    auto unverified = ProcError::kill_unverified("job object terminated but 1 process(es) were still in it after 200ms");
    auto failed = doubled(std::unexpected(unverified));
    // Asserted rather than expected, since error() may be read only on a failed result.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), proc_error_to_core(unverified));
    EXPECT_TRUE(failed.error().has_cause(ErrorCause::KillUnverified));

    auto missing = checked(std::unexpected(ProcError::io(ENOENT)));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
}

} // namespace
} // namespace ward::proc
