#include <cerrno>
#include <gtest/gtest.h>
#include <system_error>
#include <type_traits>
#include <ward/core/error/core_error.h>

using namespace ward::core;

namespace {

// Used by the compile-level checks below: `TRY` over a ward-rt result inside a function returning the core error.
CoreErrorOr<int> doubled(ward::rt::ErrorOr<int> value)
{
    return TRY(value) * 2;
}

CoreErrorOr<void> checked(ward::rt::ErrorOr<void> value)
{
    TRY_VOID(value);
    return {};
}

} // namespace

TEST(ErrorCause, each_way_of_making_a_failure_sets_its_cause_and_keeps_its_text)
{
    struct Case {
        char const* label;
        CoreError error;
        ErrorCause cause;
        char const* text;
    };
    Case const cases[] = {
        { "errno ENOENT", CoreError::io_errno(ENOENT), ErrorCause::NotFound, "io error: No such file or directory" },
        { "composed ENOENT", CoreError::io("could not read /x: gone", ENOENT), ErrorCause::NotFound, "io error: could not read /x: gone" },
        { "errno ENOSPC", CoreError::io_errno(ENOSPC), ErrorCause::DiskFull, "io error: No space left on device" },
        { "errno EDQUOT", CoreError::io_errno(EDQUOT), ErrorCause::DiskFull, "io error: Disk quota exceeded" },
        { "errno EACCES", CoreError::io_errno(EACCES), ErrorCause::None, "io error: Permission denied" },
        { "error_code", CoreError::io(std::make_error_code(std::errc::no_space_on_device)), ErrorCause::DiskFull,
            "io error: No space left on device" },
        { "rt::Error", CoreError::io(ward::rt::Error::from_syscall("open", ENOENT)), ErrorCause::NotFound,
            "io error: open failed: No such file or directory." },
        { "Io without errno", CoreError::with_kind(CoreErrorKind::Io, "short read"), ErrorCause::None, "io error: short read" },
        { "timeout", CoreError::timeout("REST request timed out after 5s"), ErrorCause::Timeout, "timed out: REST request timed out after 5s" },
        { "unauthorized", CoreError::unauthorized("bad admin password"), ErrorCause::Unauthorized, "api error: bad admin password" },
        { "cancelled", CoreError::cancelled("the backup was cancelled"), ErrorCause::Cancelled, "cancelled: the backup was cancelled" },
        { "cancelled by kind", CoreError::with_kind(CoreErrorKind::Cancelled, "stop"), ErrorCause::Cancelled, "cancelled: stop" },
        { "SQLite full", CoreError::metrics_db("database or disk is full", SqliteErrorClass::DiskFull), ErrorCause::DiskFull,
            "database error: database or disk is full" },
        { "SQLite busy", CoreError::metrics_db("database is locked", SqliteErrorClass::DatabaseBusy), ErrorCause::None,
            "database error: database is locked" },
        { "api", CoreError::api("connection refused"), ErrorCause::None, "api error: connection refused" },
        { "proc", CoreError::proc("kill unverified: pid 12"), ErrorCause::None, "process error: kill unverified: pid 12" },
        { "json", CoreError::json("\"spec\" is missing."), ErrorCause::None, "json error: \"spec\" is missing." },
        { "explicit", CoreError::proc("kill unverified: pid 12").with_cause(ErrorCause::KillUnverified), ErrorCause::KillUnverified,
            "process error: kill unverified: pid 12" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.error.cause(), c.cause) << c.label << ": " << error_cause_name(c.error.cause());
        EXPECT_TRUE(c.error.has_cause(c.cause)) << c.label;
        EXPECT_EQ(c.error.text(), c.text) << c.label;
    }
}

TEST(ErrorCause, not_found_is_an_io_failure_with_that_cause)
{
    EXPECT_TRUE(CoreError::io_errno(ENOENT).is_not_found());
    EXPECT_FALSE(CoreError::io_errno(ENOTDIR).is_not_found());
    EXPECT_FALSE(CoreError::steam("io error: No such file or directory").with_cause(ErrorCause::NotFound).is_not_found());
}

TEST(ErrorCause, equality_tells_failures_with_the_same_text_but_another_cause_apart)
{
    auto plain = CoreError::proc("kill unverified: pid 12");
    auto typed = CoreError::proc("kill unverified: pid 12").with_cause(ErrorCause::KillUnverified);
    EXPECT_NE(plain, typed);
    EXPECT_EQ(plain.with_cause(ErrorCause::KillUnverified), typed);
    EXPECT_EQ(plain.cause(), ErrorCause::None) << "with_cause on an lvalue leaves it as it was";
}

TEST(ErrorCause, try_takes_a_ward_rt_result_and_yields_the_io_conversion)
{
    static_assert(std::is_convertible_v<ward::rt::Error, CoreError>);

    EXPECT_EQ(doubled(21), 42);
    EXPECT_TRUE(checked({}));

    auto error = ward::rt::Error::from_syscall("rename", ENOSPC);
    auto failed = doubled(std::unexpected(error));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CoreError::io(error));
    EXPECT_TRUE(failed.error().has_cause(ErrorCause::DiskFull));
    EXPECT_EQ(failed.error().os_code(), ENOSPC);

    auto unchecked = checked(std::unexpected(ward::rt::Error::from_syscall("open", ENOENT)));
    ASSERT_FALSE(unchecked);
    EXPECT_TRUE(unchecked.error().is_not_found());
}

TEST(ErrorCause, every_member_has_its_name)
{
    EXPECT_EQ(error_cause_name(ErrorCause::None), "None");
    EXPECT_EQ(error_cause_name(ErrorCause::BadResponse), "BadResponse");
    EXPECT_EQ(error_cause_name(ErrorCause::KillUnverified), "KillUnverified");
    EXPECT_EQ(error_cause_name(ErrorCause::NewerFormat), "NewerFormat");
    EXPECT_EQ(error_cause_name(ErrorCause::NotOnServer), "NotOnServer");
}
