// Telling from /proc/self/cgroup whether the program runs as a service unit, whose stop would end its servers.

#include <gtest/gtest.h>
#include <ward/proc/service_unit.h>
#include <ward/rt/log.h>

namespace ward::proc {
namespace {

TEST(ServiceUnit, the_innermost_cgroup_of_the_unified_or_the_systemd_hierarchy_names_the_unit)
{
    struct Case {
        char const* name;
        char const* cgroup;
        std::optional<std::string> unit;
    };
    for (auto const& c : std::vector<Case> {
             { "a system service", "0::/system.slice/hostwarden.service\n", "hostwarden.service" },
             { "a user service of the user's manager", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/hostwarden.service\n",
                 "hostwarden.service" },
             { "a desktop app under the user's manager is a scope", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-term-1.scope\n",
                 std::nullopt },
             { "a login session", "0::/user.slice/user-1000.slice/session-4.scope\n", std::nullopt },
             { "a container's root", "0::/\n", std::nullopt },
             { "a v1 host: the systemd hierarchy", "12:pids:/system.slice/hostwarden.service\n1:name=systemd:/system.slice/hostwarden.service\n",
                 "hostwarden.service" },
             { "a hybrid host: the unified line first", "1:name=systemd:/system.slice/other.service\n0::/user.slice/user-1000.slice/session-2.scope\n",
                 std::nullopt },
             { "a name that only ends in service", "0::/system.slice/.service\n", std::nullopt },
             { "nothing readable", "", std::nullopt },
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(service_unit_of(c.cgroup), c.unit);
    }
}

// One capture spans both calls, so a total of one event also shows that the session scope logged
// nothing.
TEST(ServiceUnit, a_program_in_a_service_unit_logs_one_warning_that_names_the_unit_and_the_kill_mode)
{
    // The capture has to exist before the first call, or the warning would be logged without being
    // recorded.
    rt::log::Capture capture;
    EXPECT_EQ(warn_when_in_service_unit("0::/system.slice/hostwarden.service\n"), std::optional<std::string> { "hostwarden.service" });
    EXPECT_EQ(warn_when_in_service_unit("0::/user.slice/user-1000.slice/session-4.scope\n"), std::nullopt);
    auto const events = capture.events_for("ward_proc::backend");
    // The count is asserted, not just expected, because the lines below index events[0] and would
    // read past an empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, rt::log::Level::Warn);
    EXPECT_NE(events[0].message.find("KillMode=mixed"), std::string::npos) << events[0].message;
    // The unit is looked up as a structured field of the event, apart from the message text.
    EXPECT_EQ(events[0].field("unit"), "hostwarden.service");
}

} // namespace
} // namespace ward::proc
