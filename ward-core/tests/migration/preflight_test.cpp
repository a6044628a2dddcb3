/*
 * Exercises migration::preflight, which looks at a coop world folder and an install folder and
 * returns either a plan or a refusal. Each run builds a CoopInstall, writes a coop world through
 * it and adjusts the files before preflight is called. One test reads the plan's fields and its
 * ordered, human-readable actions; the other damages one thing per case and compares the start of
 * the error text.
 */
#include "migration/coop_world.h"

#include <functional>
#include <gtest/gtest.h>

namespace ward::core::preflight_tests {
namespace {

using namespace ward::core;
using namespace ward::core::testing;
namespace fs = std::filesystem;
using ward::testing::write_text;

TEST(MigrationPreflight, plans_a_fresh_install_keeping_the_guid_spelling)
{
    CoopInstall install;
    auto source = install.write_coop("0123456789abcdef0123456789abcdef");
    // This file and the host save on the next line are what bring in the third and fourth actions
    // of the plan.
    write_text(source / "WorldOption.sav", "options");
    write_text(source / "Players" / std::string { migration::host_guid_save_name }, "host");
    // Parked and dot-named folders are no live world.
    fs::create_directories(install.live("0123456789abcdef0123456789abcdef.pre-restore-20250101T000000Z"));
    // Together with the parked folder above, this would trip the refusal for a different existing
    // world if every folder under the world root counted as one. The parked name also begins with
    // the migrated GUID, yet target_exists must stay false.
    fs::create_directories(install.live(".hidden"));

    auto plan = migration::preflight(source, install.spec.install_dir);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->world_guid, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(plan->target_dir, install.live("0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(plan->target_exists);
    EXPECT_TRUE(plan->host_guid_issue);
    EXPECT_EQ(plan->file_count, 5u);
    // An ASSERT, because the lines below index actions 0 to 3 and must not run on a shorter list.
    ASSERT_EQ(plan->actions.size(), 4u);
    // Only the start is compared; what stands inside the parenthesis is left unpinned.
    EXPECT_TRUE(plan->actions[0].starts_with("copy 5 files (")) << plan->actions[0];
    EXPECT_TRUE(plan->actions[1].starts_with("write DedicatedServerName=0123456789abcdef0123456789abcdef into ")) << plan->actions[1];
    EXPECT_TRUE(plan->actions[1].ends_with("/Pal/Saved/Config/LinuxServer/GameUserSettings.ini"));
    EXPECT_EQ(plan->actions[2], "back up and remove the migrated WorldOption.sav so it stops overriding PalWorldSettings.ini");
    EXPECT_TRUE(plan->actions[3].starts_with("host-GUID bug detected (Players/00000000000000000000000000000001.sav present)"));
}

TEST(MigrationPreflight, refuses_what_is_no_coop_world_or_meets_another_world)
{
    struct Case {
        std::string_view what;
        std::string name;
        std::function<void(CoopInstall const&, fs::path const&)> change;
        // A function rather than a string, since the messages contain paths that exist only once
        // the loop has built its own install.
        std::function<std::string(CoopInstall const&, fs::path const&)> expected;
    };
    // Used by the cases whose fault lies in the folder name alone, so the files stay as write_coop
    // made them.
    auto const nothing = [](CoopInstall const&, fs::path const&) { };
    // The values sit right at the limits: the first name has the proper 32 characters but ends in
    // g, the second is all hex but one character too long. "12345678PlM" is 8 + 3 = 11 bytes, one
    // short of the 12-byte header, so it is refused for its length even though it ends in an
    // accepted magic. The link to "/" must be refused by name instead of being followed out of the
    // world.
    Case const cases[] = {
        { "a non-hex letter", "0123456789abcdef0123456789abcdeg", nothing,
          [](auto const&, fs::path const& s) {
              return s.string() + " is not a Palworld world directory: its name \"0123456789abcdef0123456789abcdeg\" is not a world GUID ('g' is not a hex digit).";
          } },
        { "33 characters", "0123456789abcdef0123456789abcdef0", nothing,
          [](auto const&, fs::path const& s) {
              return s.string() + " is not a Palworld world directory: its name \"0123456789abcdef0123456789abcdef0\" is not a world GUID (it is 33 characters long, not 32).";
          } },
        { "no LevelMeta.sav", std::string { coop_guid }, [](auto const&, fs::path const& s) { fs::remove(s / "LevelMeta.sav"); },
          [](auto const&, fs::path const& s) { return s.string() + " holds no LevelMeta.sav; this does not look like a Palworld save directory"; } },
        { "an 11-byte header", std::string { coop_guid }, [](auto const&, fs::path const& s) { write_text(s / "Level.sav", "12345678PlM"); },
          [](auto const&, fs::path const& s) { return (s / "Level.sav").string() + ": file is shorter than the 12-byte .sav wrapper header"; } },
        { "magic PlX", std::string { coop_guid }, [](auto const&, fs::path const& s) { write_text(s / "Level.sav", sav_bytes("PlX", "")); },
          [](auto const&, fs::path const& s) { return (s / "Level.sav").string() + ": unrecognized .sav magic \"PlX\"; expected PlZ, PlM, or CNK"; } },
        { "another live world", std::string { coop_guid }, [](CoopInstall const& i, fs::path const&) { i.write_live("ffffffffffffffffffffffffffffffff"); },
          [](CoopInstall const& i, fs::path const&) {
              return i.world_root().string()
                  + " already holds a different world (ffffffffffffffffffffffffffffffff); migrate into a fresh instance, or remove/back up the existing world first";
          } },
        { "a symlink in the source", std::string { coop_guid }, [](auto const&, fs::path const& s) { fs::create_directory_symlink("/", s / "Players" / "escape"); },
          [](auto const&, fs::path const& s) {
              return (s / "Players" / "escape").string() + " is a junction, mount point, or symlink; refusing to migrate outside the selected world";
          } },
    };
    for (auto const& c : cases) {
        // A new install for each case keeps one case's damage from reaching the next.
        CoopInstall install;
        auto source = install.write_coop(c.name);
        // Must come after write_coop, because the changes remove, overwrite or add to files of a
        // finished world.
        c.change(install, source);
        auto plan = migration::preflight(source, install.spec.install_dir);
        ASSERT_FALSE(plan) << c.what;
        EXPECT_TRUE(plan.error().text().starts_with("invalid spec: " + c.expected(install, source))) << c.what << ": " << plan.error().text();
    }
}

} // namespace
} // namespace ward::core::preflight_tests
