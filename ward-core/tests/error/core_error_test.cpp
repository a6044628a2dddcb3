#include <cerrno>
#include <gtest/gtest.h>
#include <ward/core/error/core_error.h>

using namespace ward::core;

TEST(CoreError, each_kind_prints_its_prefix_before_the_payload)
{
    struct Case {
        CoreError error;
        char const* text;
    };
    Case const cases[] = {
        { CoreError::io("could not read /x: No such file or directory", ENOENT), "io error: could not read /x: No such file or directory" },
        { CoreError::json("\"spec.name\" is missing."), "json error: \"spec.name\" is missing." },
        { CoreError::steam("SteamCMD exited with status 8"), "steam error: SteamCMD exited with status 8" },
        { CoreError::proc("kill unverified: pid 12"), "process error: kill unverified: pid 12" },
        { CoreError::api("connection refused"), "api error: connection refused" },
        { CoreError::unauthorized("bad admin password"), "api error: bad admin password" },
        { CoreError::invalid_spec("admin password must not be empty"), "invalid spec: admin password must not be empty" },
        { CoreError::timeout("REST request timed out after 60s"), "timed out: REST request timed out after 60s" },
        { CoreError::metrics("the metrics store is closed"), "database error: the metrics store is closed" },
        { CoreError::metrics_db("database is locked", SqliteErrorClass::DatabaseBusy), "database error: database is locked" },
        { CoreError::cancelled("the backup was cancelled"), "cancelled: the backup was cancelled" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.error.text(), c.text);
}

TEST(CoreError, a_wrapped_validation_error_keeps_both_prefixes)
{
    auto inner = CoreError::invalid_spec("slug must start and end with a lowercase letter or digit");
    auto outer = CoreError::invalid_spec("/data/instances/a.json: " + inner.text());
    EXPECT_EQ(outer.text(), "invalid spec: /data/instances/a.json: invalid spec: slug must start and end with a lowercase letter or digit");
}

TEST(CoreError, io_failures_keep_the_errno_so_callers_can_tell_not_found_apart)
{
    EXPECT_TRUE(CoreError::io_errno(ENOENT).is_not_found());
    EXPECT_TRUE(CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory)).is_not_found());
    EXPECT_FALSE(CoreError::io_errno(EACCES).is_not_found());
    EXPECT_FALSE(CoreError::invalid_spec("No such file").is_not_found());
    EXPECT_EQ(CoreError::io_errno(ENOENT).text(), "io error: No such file or directory");
    EXPECT_EQ(CoreError::io(ward::rt::Error::from_syscall("open", EACCES)).os_code(), EACCES);
}

TEST(CoreError, conversions_pick_the_kind)
{
    auto error = CoreError::with_kind(CoreErrorKind::Proc, "kill unverified: the process group did not end");
    EXPECT_TRUE(error.is(CoreErrorKind::Proc));
    EXPECT_EQ(error.text(), "process error: kill unverified: the process group did not end");
    EXPECT_EQ(error, CoreError::proc("kill unverified: the process group did not end"));
}

TEST(CoreError, debug_form_names_the_variant)
{
    EXPECT_EQ(CoreError::timeout("the server did not answer within 5s").debug_text(), "Timeout(\"the server did not answer within 5s\")");
    EXPECT_EQ(CoreError::unauthorized("bad admin password").debug_text(), "Unauthorized(\"bad admin password\")");
    EXPECT_EQ(CoreError::metrics_db("busy", SqliteErrorClass::DatabaseBusy).debug_text(),
        "MetricsDb { message: \"busy\", code: Some(database busy) }");
    EXPECT_EQ(CoreError::metrics_db("odd", std::nullopt).debug_text(), "MetricsDb { message: \"odd\", code: None }");
}

TEST(CoreError, formats_as_its_text_in_log_fields)
{
    EXPECT_EQ(fmt::format("{}", CoreError::api("transport error: reset")), "api error: transport error: reset");
}

TEST(CoreError, sqlite_classes_have_24_names_in_order)
{
    EXPECT_EQ(sqlite_error_class_name(SqliteErrorClass::InternalMalfunction), "internal malfunction");
    EXPECT_EQ(sqlite_error_class_name(SqliteErrorClass::NotADatabase), "not a database");
    EXPECT_EQ(static_cast<int>(SqliteErrorClass::Unknown), 23);
}
