/*
 * Checks how a world folder left under a marked name by an interrupted restore or migration is
 * recognised, chosen and moved back to its bare GUID. The tests go up in layers: names are parsed,
 * the newest candidate is picked, a real folder tree is recovered, and finally a registered
 * instance is recovered through the manager. The upper layers add the install permit and the
 * message to the operator. Folders have to be in place before recovery runs, and the tests then
 * compare the names, file contents and logs it leaves.
 */
#include "manager/load_support.h"

#include <gtest/gtest.h>
#include <ward/instance/manager/parked_worlds.h>
#include <ward/rt/log.h>

namespace ward::instance::parked_worlds_tests {
namespace {

namespace fs = std::filesystem;

// Parked names are built by adding a marker to this text, and recovery must arrive back at exactly
// this name.
constexpr std::string_view guid = "0123456789abcdef0123456789abcdef";

/// An install's save-games root with the folders (and files) a test puts there.
struct SaveRoot {
    ward::testing::TempDir install { "parked-install" };
    fs::path root = install.path / "Pal" / "Saved" / "SaveGames" / "0";

    SaveRoot() { fs::create_directories(root); }
    // Level.sav holds the name its folder was created with, so after a move the file still tells
    // which parked folder it came from.
    fs::path folder(std::string const& name)
    {
        fs::create_directories(root / name / "Players");
        ward::testing::write_text(root / name / "Level.sav", name);
        return root / name;
    }
    std::vector<std::string> names() const { return ward::testing::names_in(root); }
};

TEST(ParkedWorlds, names_are_read_by_their_marker)
{
    struct Case {
        std::string name;
        bool parked;
        std::string guid;
        std::string suffix;
        std::string_view kind;
    };
    // The marker splits the name: "ABC.pre-restore-20250309-2" gives the GUID "ABC", the kind
    // "restore" and everything behind the marker as the suffix. A second marker further on is
    // plain suffix text, as in "a.pre-migration-b".
    std::vector<Case> const cases {
        { "ABC.pre-restore-20250309-2", true, "ABC", "20250309-2", "restore" },
        { ".ABC.pre-migration-x", true, "ABC", "x", "migration" },
        { ".ABC.pre-restore-x", true, ".ABC", "x", "restore" }, // Only the migration allows the leading dot.
        { "ABC.pre-restore-a.pre-migration-b", true, "ABC", "a.pre-migration-b", "restore" },
        { "ABC.restore-undo-1", false, "", "", "" },
        { "ABC", false, "", "", "" },
    };
    for (auto const& c : cases) {
        auto parsed = parse_parked_world_name(c.name);
        ASSERT_EQ(parsed.has_value(), c.parked) << c.name;
        // A name that is not parked has no parts to compare, and reading the empty optional would
        // be undefined.
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->world_guid, c.guid) << c.name;
        EXPECT_EQ(parsed->suffix, c.suffix) << c.name;
        EXPECT_EQ(parsed->kind, c.kind) << c.name;
    }
}

TEST(ParkedWorlds, the_newest_candidate_has_the_largest_suffix_with_its_counter_as_a_number)
{
    // GUID, kind and path are the same for all candidates in the table, so only the suffix can
    // decide.
    auto candidate = [](std::string suffix, std::string path = "/p") { return ParkedWorld { "G", std::move(suffix), "restore", std::move(path) }; };
    struct Case {
        std::vector<std::string> suffixes;
        std::string newest;
    };
    // A suffix is compared as text plus counter: "t-10" is "t" with 10 and beats "t" with 9,
    // although "t-9" is the larger string. The bare suffix stands for the first, so a written
    // counter starts at 2. 4294967296 is one more than 32 bits can hold, so that suffix is
    // compared as a whole text.
    std::vector<Case> const cases {
        { { "t-2", "t-3" }, "t-3" },
        { { "t-10", "t-9" }, "t-10" },       // Numbers, not text.
        { { "t", "t-2" }, "t-2" },           // No counter counts as 1.
        { { "t-1", "t" }, "t-1" },           // "-1" is no counter: whole texts compare, the shorter first.
        { { "t-+4", "t-3" }, "t-+4" },       // A leading plus is allowed.
        { { "a-9", "b" }, "b" },             // The text decides before the counter.
        { { "t-4294967296", "t-5" }, "t-4294967296" }, // Past 32 bits: no counter, and "t" is its prefix.
    };
    for (auto const& c : cases) {
        std::vector<ParkedWorld> candidates;
        for (auto const& suffix : c.suffixes)
            candidates.push_back(candidate(suffix));
        // The winner stands first in some rows and second in others, so picking by position would
        // fail.
        EXPECT_EQ(newest_parked_world(candidates).suffix, c.newest) << c.suffixes[0] << " vs " << c.suffixes[1];
    }
    // With equal suffixes the larger path wins, so the choice stays the same in whatever order the
    // candidates come.
    std::vector<ParkedWorld> same { candidate("t", "/a"), candidate("t", "/b") };
    EXPECT_EQ(newest_parked_world(same).path, "/b") << "the path breaks a tie";
}

TEST(ParkedWorlds, the_higher_collision_counter_is_put_back_and_the_other_reported)
{
    SaveRoot save;
    auto older = save.folder(std::string { guid } + ".pre-restore-20250309-2");
    // Both suffixes share the text "20250309", so the counters 2 and 3 decide and this folder
    // wins.
    auto newer = save.folder(std::string { guid } + ".pre-restore-20250309-3");
    auto recovered = recover_parked_world_in(save.install.path);
    // The outer result tells whether the check worked; the optional inside it is empty when
    // nothing was put back. Both must be tested before the fields are read.
    ASSERT_TRUE(recovered) << recovered.error().text();
    ASSERT_TRUE(*recovered);
    EXPECT_EQ((*recovered)->kind, "restore");
    EXPECT_EQ((*recovered)->parked, newer);
    EXPECT_EQ((*recovered)->others, 1u);
    // The text written under the old name proves that the folder with counter 3 was moved with its
    // contents.
    EXPECT_EQ(ward::testing::read_text(save.root / guid / "Level.sav"), newer.filename().string());
    EXPECT_TRUE(fs::exists(older));
}

TEST(ParkedWorlds, a_migration_parked_world_with_a_leading_dot_goes_back_under_the_bare_guid)
{
    SaveRoot save;
    save.folder("." + std::string { guid } + ".pre-migration-1741529131");
    auto recovered = recover_parked_world_in(save.install.path);
    ASSERT_TRUE(recovered && *recovered);
    EXPECT_EQ((*recovered)->kind, "migration");
    // Comparing the whole listing shows that the parked name is gone and that neither the dot nor
    // the marker remains.
    EXPECT_EQ(save.names(), std::vector<std::string> { std::string { guid } });
}

TEST(ParkedWorlds, nothing_moves_when_the_install_is_not_missing_its_world)
{
    struct Case {
        char const* what;
        std::function<void(SaveRoot&)> arrange;
        std::string logged; // Empty: nothing.
    };
    std::vector<Case> const cases {
        { "a live world",
            [](SaveRoot& s) {
                // The live world has a different GUID from the parked one: one live world is
                // enough to stop recovery, whichever world is parked.
                s.folder(std::string { guid });
                s.folder("fedcba9876543210fedcba9876543210.pre-restore-1");
            },
            "a world is already in place; nothing to recover" },
        { "no GUID before the marker", [](SaveRoot& s) { s.folder("not-a-guid.pre-restore-1"); },
            "this looks like a parked world but is not named after a world GUID; leaving it exactly where it is" },
        { "a file named like the world",
            [](SaveRoot& s) {
                s.folder(std::string { guid } + ".pre-restore-1");
                // An empty file is no live world, so the parked folder is still considered, but
                // the name it would have to take is occupied.
                ward::testing::write_text(s.root / guid, "");
            },
            "something that is not a world directory already occupies the world's name; leaving the parked world where it is" },
        { "a parked file, not a folder", [](SaveRoot& s) { ward::testing::write_text(s.root / (std::string { guid } + ".pre-restore-1"), ""); }, "" },
        { "a link to a parked folder",
            [](SaveRoot& s) {
                auto real = s.folder("elsewhere");
                // The link's name would qualify and its target is a real folder, yet a link is not
                // accepted as a parked world.
                fs::create_directory_symlink(real, s.root / (std::string { guid } + ".pre-restore-1"));
            },
            "" },
    };
    for (auto const& c : cases) {
        SaveRoot save;
        c.arrange(save);
        // Taken after the arrangement, so any later difference in the listing is the work of the
        // recovery.
        auto const before = save.names();
        rt::log::Capture capture;
        auto recovered = recover_parked_world_in(save.install.path);
        ASSERT_TRUE(recovered) << c.what << ": " << recovered.error().text();
        EXPECT_FALSE(*recovered) << c.what;
        EXPECT_EQ(save.names(), before) << c.what;
        if (!c.logged.empty()) {
            EXPECT_TRUE(capture.mentions(c.logged)) << c.what;
        }
    }

    ward::testing::TempDir bare { "parked-bare" };
    auto recovered = recover_parked_world_in(bare.path);
    EXPECT_TRUE(recovered && !*recovered) << "an install without a save-games folder has nothing to recover";
}

/// A registered instance whose install has lost its world to an interrupted restore.
struct ParkedInstance {
    testing::LoadBench bench;
    // The initialisers build on one another: spec comes from the bench and parked from spec, so
    // the order of these members matters.
    core::InstanceSpec spec = bench.installed(1, "alpha");
    ActorHandle handle;
    fs::path parked = spec.install_dir / "Pal" / "Saved" / "SaveGames" / "0" / (std::string { guid } + ".pre-restore-1");

    ParkedInstance()
    {
        fs::create_directories(parked);
        // The lock is held across registration and insertion, so nobody who takes it can see the
        // instance without its entry.
        auto held = bench.manager->lock_entries();
        handle = bench.manager->register_instance(held, InstanceRegistration { .spec = spec, .initial_state = InstanceState::stopped() });
        held.entries().emplace(spec.id, InstanceEntry { spec, handle });
    }
    void recover()
    {
        // The future makes the coroutine's end visible here: get blocks until it is done and
        // rethrows what it threw. The runtime must therefore run it on another thread.
        boost::asio::co_spawn(bench.runtime.executor(), recover_parked_world(bench.manager, spec.id, spec.install_dir), boost::asio::use_future).get();
    }
};

TEST(ParkedWorlds, a_recovery_is_told_to_the_operator)
{
    ParkedInstance test;
    test.recover();
    EXPECT_TRUE(fs::is_directory(test.spec.install_dir / "Pal" / "Saved" / "SaveGames" / "0" / guid));
    // The full list is compared, so the operator gets exactly one message, naming the GUID and the
    // folder it came from.
    EXPECT_EQ(testing::LoadBench::logs_of(test.bench.events(), test.spec.id),
        std::vector<std::string> { "An interrupted restore had left this instance with no world. The world it was holding (" + std::string { guid }
            + ") has been put back automatically from " + test.parked.string() + ". Nothing else was moved." });
    EXPECT_EQ(test.handle.install_permits->available(), 1u) << "the permit is given back";
}

TEST(ParkedWorlds, nothing_moves_while_another_holds_the_install_permit)
{
    ParkedInstance test;
    // The permit stays held until the test ends, and recover returns all the same: the recovery
    // gives up when the permit is taken instead of waiting for it.
    auto held = test.handle.install_permits->try_acquire();
    ASSERT_TRUE(held);
    rt::log::Capture capture;
    test.recover();
    EXPECT_TRUE(fs::exists(test.parked));
    auto errors = capture.events();
    // recover hands back no result, so the failure can only be seen in the log, among whatever
    // else was captured.
    auto found = std::find_if(errors.begin(), errors.end(), [](auto const& e) { return e.message == "could not check for an interrupted restore"; });
    ASSERT_NE(found, errors.end());
    EXPECT_TRUE(found->field("error").find("something else owns this install directory right now") != std::string::npos) << found->field("error");
    EXPECT_TRUE(testing::LoadBench::logs_of(test.bench.events(), test.spec.id).empty());
}

TEST(ParkedWorlds, the_load_puts_back_a_parked_world_of_a_stopped_instance)
{
    testing::LoadBench bench;
    auto spec = bench.installed(1, "alpha");
    // The instance has to be stored before the load, which otherwise would not know whose install
    // to look at.
    bench.store(spec);
    auto const root = spec.install_dir / "Pal" / "Saved" / "SaveGames" / "0";
    fs::create_directories(root / (std::string { guid } + ".pre-restore-1"));
    ASSERT_TRUE(bench.load());
    // Checked directly after the load, so the world must be back by the time load returns.
    EXPECT_TRUE(fs::is_directory(root / guid));
}

} // namespace
} // namespace ward::instance::parked_worlds_tests
