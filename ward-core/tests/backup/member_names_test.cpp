#include <gtest/gtest.h>
#include <ward/core/backup/member_names.h>

using namespace ward::core::backup;

TEST(MemberNames, restore_refusals)
{
    struct Case {
        std::string_view name;
        std::string_view starts; // Start of the refusal reason; empty: accepted.
    };
    Case const cases[] = {
        { "world/Level.sav", "" },
        { "world/Players/0000.sav", "" },
        { "", "its name is empty" },
        { "world/a\\b", "it contains a backslash" },
        { "/world/x", "it is an absolute path" },
        { "world/./x", "it has a `.` component" },
        { "world/../x", "it has a `..` component" },
        { "world//x", "it has an empty path component" },
        { "world/x/", "it has an empty path component" },
        { "world/c:x", "it has a `:` in a component" },
        { "world/x.", "a component ends in a dot or a space" },
        { "world/x ", "a component ends in a dot or a space" },
        { "world/con.txt", "a component is a reserved Windows device name" },
        { "world/Aux", "a component is a reserved Windows device name" },
        { "world/LPT1.log", "a component is a reserved Windows device name" },
        { "world/COM\u00b9", "a component is a reserved Windows device name" },
        { "world/conout$", "a component is a reserved Windows device name" },
        { "world/COM0", "" },
        { "world/COM10", "" },
        { "world/CONSOLE", "" },
        { "world/PROGRA~1", "a component is spelled as a Windows 8.3 short-name alias" },
        { "world/WORLD~12.SAV", "a component is spelled as a Windows 8.3 short-name alias" },
        { "world/~1", "" },
        { "world/A~", "" },
        { "world/A~1B", "" },
        { "world/LONGNAME~1", "" },
        { "world/A~1.SAVE", "" },
        { "world/A ~1", "" },
    };
    for (auto const& c : cases) {
        auto reason = archive_member_name_refusal(c.name);
        if (c.starts.empty())
            EXPECT_FALSE(reason) << c.name << ": " << *reason;
        else
            EXPECT_TRUE(reason && reason->starts_with(c.starts)) << c.name << ": " << reason.value_or("accepted");
    }
}
