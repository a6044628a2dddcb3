/*
 * Tests the free-space checks made before an update or a verify run. SizedInstall supplies real
 * files to measure and made-up volume lists, so both the need and the free space are exact to the
 * byte. plan_update_space is tested as a whole, including how it sizes the world and which volume
 * it refuses for; update_space_need, check_update_free_space and preflight_update_free_space are
 * then called directly. A refusal is a finished sentence for the user and nullopt means go ahead,
 * while a volume that cannot be identified only leaves a warning in the log. The last test covers
 * the question whether an instance holds a world at all.
 */
#include <gtest/gtest.h>
#include <ward/instance/actor/space.h>
#include <ward/rt/log.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace ward::instance {
namespace {

namespace fs = std::filesystem;
using core::save::MountedVolume;

constexpr std::uint64_t gib = 1073741824;
constexpr std::uint64_t mib = 1048576;
// 32 MiB, the fixed part added to each world's need on top of 1/64 of its size.
constexpr std::uint64_t headroom = 33554432;
constexpr std::string_view sized_world_guid = "0123456789abcdef0123456789abcdef";

// An install under a fresh folder, its world not yet made, and the backup root beside it. Volumes are made up
// over these paths, so no test depends on the machine's disks: "/" stands for the rest of the machine.
struct SizedInstall {
    // The order of these members matters: `root` is initialised from `temp`, and `backups` from
    // `root`.
    ward::testing::TempDir temp { "space" };
    // Resolves symbolic links in the temporary path once, so the volume list, the install and the
    // expected messages all spell it the same way.
    fs::path root = fs::canonical(temp.path);
    core::InstanceSpec spec;
    fs::path backups = root / "backups";

    // Creates the install and backup folders but no world, because several tests depend on the
    // world being absent or add it in their own shape.
    SizedInstall()
    {
        spec.id = core::InstanceId::parse("01890a5d-ac96-774b-bcce-b302099a8057").value();
        spec.slug = "alpha";
        spec.install_dir = root / "server";
        fs::create_directories(spec.install_dir);
        fs::create_directories(backups);
    }

    fs::path world() const { return core::save::backup_save_games_root(spec.install_dir) / sized_world_guid; }

    // A file of `bytes` without the disk space: world sizes count file sizes.
    static void sparse_file(fs::path const& path, std::uint64_t bytes)
    {
        // resize_file needs an existing file, so an empty one is written first and then stretched.
        ward::testing::write_text(path, "");
        fs::resize_file(path, bytes);
    }

    // SizedInstall and backups on one volume.
    std::vector<MountedVolume> one_volume(std::uint64_t available) const { return { { "/", 0 }, { root, available } }; }
    // The install on its own volume, the backups on "/".
    std::vector<MountedVolume> two_volumes(std::uint64_t install_free, std::uint64_t backup_free) const
    {
        // The install directory matches its own entry, while the backup root lies outside it and
        // is covered only by "/". For example, two_volumes(gib, 1) gives the install 1 GiB and the
        // backups a single byte.
        return { { "/", backup_free }, { spec.install_dir, install_free } };
    }

    SpacePlan plan(std::uint64_t install_need, std::vector<MountedVolume> const& volumes, bool validate = false) const
    {
        return plan_update_space(spec, backups, install_need, validate, volumes);
    }

    // The bytes the backup volume must hold, found as the least free space that passes (install volume roomy).
    std::uint64_t world_need() const
    {
        std::uint64_t low = 0;
        std::uint64_t high = 64 * gib;
        while (low < high) {
            auto middle = low + (high - low) / 2;
            if (plan(0, two_volumes(high, middle)).refusal)
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    }
};

TEST(PlanUpdateSpace, a_world_on_the_install_volume_adds_to_the_download)
{
    SizedInstall install;
    SizedInstall::sparse_file(install.world() / "Level.sav", gib);
    // 1/64 of 1 GiB is 16 MiB, and with the fixed 32 MiB that makes the 48 MiB here.
    auto const need = 13 * gib + 48 * mib; // 12 GiB download + 1 GiB world + 1/64 of it + 32 MiB.

    EXPECT_EQ(install.plan(12 * gib, install.one_volume(need)).refusal, std::nullopt) << "free exactly what is needed";
    // One byte less tips the result. The message rounds both figures to 13.0 GB, so it cannot show
    // how small the gap is.
    auto short_by_one = install.plan(12 * gib, install.one_volume(need - 1));
    ASSERT_TRUE(short_by_one.refusal);
    EXPECT_EQ(*short_by_one.refusal,
        "Update refused: not enough free disk space on " + install.root.string()
            + ". 13.0 GB free, but this needs roughly 13.0 GB for a full server download plus a backup of this world, which share a volume. "
              "Free up space and try again; nothing was changed and the server was not stopped.");
    // A refusal for lack of space still reports the world, unlike a refusal because the world
    // could not be identified or measured.
    EXPECT_TRUE(short_by_one.world_present);
}

TEST(PlanUpdateSpace, on_two_short_volumes_only_the_install_is_refused)
{
    SizedInstall install;
    ward::testing::write_text(install.world() / "Level.sav", "world");
    // Both volumes are too small, 1 GiB against 12 GiB and 1 byte against more than 32 MiB, yet a
    // single refusal comes back and it names the install.
    auto plan = install.plan(12 * gib, install.two_volumes(gib, 1));
    ASSERT_TRUE(plan.refusal);
    EXPECT_EQ(*plan.refusal,
        "Update refused: not enough free disk space on " + install.spec.install_dir.string()
            + ". 1.0 GB free, but this needs roughly 12.0 GB for a full server download. Free up space and try again; nothing was changed and the server "
              "was not stopped.");
}

TEST(PlanUpdateSpace, an_unknown_backup_volume_is_warned_about_and_not_refused)
{
    SizedInstall install;
    ward::testing::write_text(install.world() / "Level.sav", "world");
    rt::log::Capture capture;
    // The list has no "/" entry, so nothing covers the backup root. The install's own volume is
    // roomy, which leaves the warning as the only outcome.
    auto plan = install.plan(gib, { { install.spec.install_dir, 64 * gib } });
    EXPECT_EQ(plan.refusal, std::nullopt);
    EXPECT_TRUE(plan.world_present);
    auto events = capture.events_for("ward_core::actor::machine");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, rt::log::Level::Warn);
    EXPECT_EQ(events[0].message, "could not identify the volume holding this path, so its free space was not checked before the update");
    EXPECT_EQ(events[0].field("need_is"), "a backup of this world");
    // The world is 5 bytes and 5 / 64 is 0 in whole numbers, so only the headroom is added.
    EXPECT_EQ(events[0].field("needed"), std::to_string(5 + headroom));
}

TEST(PlanUpdateSpace, sizes_the_world_as_the_backup_archives_it)
{
    // The three sizes are laid down as separate sparse files, and `expected` is the need that
    // world_need must find. For 6400 counted bytes it is 6400 + 6400 / 64 + headroom, that is 6400
    // + 100 + 33554432.
    struct Case {
        char const* what;
        std::uint64_t world_bytes;
        std::uint64_t backup_folder_bytes;
        std::uint64_t config_bytes;
        std::uint64_t expected;
    };
    // The last row shows that the 1/64 is taken of the sum: 3200 + 3200 = 6400 gives 100. The 4
    // MiB in a `backup` sub-folder must not show up in any total.
    Case const cases[] {
        { "an empty world", 0, 0, 0, headroom },
        { "a world with 1/64 and 32 MiB added", 6400, 0, 0, 6400 + 100 + headroom },
        { "a world whose backup sub-folder is all of it", 0, 4 * mib, 0, headroom },
        { "the backup sub-folder left out, then the config added", 0, 4 * mib, 6400, 6400 + 100 + headroom },
        { "world and config together", 3200, mib, 3200, 6400 + 100 + headroom },
    };
    for (auto const& c : cases) {
        SizedInstall install;
        // Made even when every size is 0: an empty world folder still counts as a world and needs
        // the headroom, while no folder at all would need nothing.
        fs::create_directories(install.world());
        if (c.world_bytes > 0)
            SizedInstall::sparse_file(install.world() / "Level.sav", c.world_bytes);
        if (c.backup_folder_bytes > 0)
            SizedInstall::sparse_file(install.world() / "backup" / "world" / "Level.sav", c.backup_folder_bytes);
        if (c.config_bytes > 0)
            SizedInstall::sparse_file(core::save::server_config_dir(install.spec.install_dir) / "PalWorldSettings.ini", c.config_bytes);
        EXPECT_EQ(install.world_need(), c.expected) << c.what;
    }
}

TEST(PlanUpdateSpace, without_a_world_only_the_install_is_checked)
{
    SizedInstall install;
    // The backup volume has 0 bytes free and still passes, because without a world no need is
    // raised against it. The install passes with exactly the gib it needs.
    auto roomy = install.plan(gib, install.two_volumes(gib, 0));
    EXPECT_EQ(roomy.refusal, std::nullopt) << "an empty backup volume is not asked for anything";
    EXPECT_FALSE(roomy.world_present);
    // Now the install is one byte short, and the 64 GiB free on the other volume must not make up
    // for it.
    auto refused = install.plan(gib, install.two_volumes(gib - 1, 64 * gib));
    ASSERT_TRUE(refused.refusal);
    EXPECT_TRUE(refused.refusal->contains("for a full server download."));
    EXPECT_FALSE(refused.world_present);
}

TEST(PlanUpdateSpace, a_world_that_cannot_be_identified_or_measured_is_refused)
{
    {
        SizedInstall install;
        // Two world folders leave it open which one to back up. The install need is 0 and 64 GiB
        // are free, so space cannot be the reason for the refusal.
        fs::create_directories(core::save::backup_save_games_root(install.spec.install_dir) / sized_world_guid);
        fs::create_directories(core::save::backup_save_games_root(install.spec.install_dir) / "fedcba9876543210fedcba9876543210");
        // The `true` selects the verify wording, so the message starts with "Verify refused" here
        // and with "Update refused" in the block below.
        auto plan = install.plan(0, install.one_volume(64 * gib), true);
        ASSERT_TRUE(plan.refusal);
        EXPECT_TRUE(plan.refusal->starts_with("Verify refused: this instance's world could not be identified (invalid spec: ")) << *plan.refusal;
        EXPECT_TRUE(plan.refusal->ends_with("), so the pre-update backup could not be planned. Nothing was changed.")) << *plan.refusal;
        EXPECT_FALSE(plan.world_present);
    }
    {
        SizedInstall install;
        ward::testing::write_text(install.world() / "Level.sav", "world");
        // A symbolic link inside the world makes measuring fail, so the plan is refused instead of
        // going on with a size that may be wrong.
        fs::create_symlink("/etc", install.world() / "elsewhere");
        auto plan = install.plan(0, install.one_volume(64 * gib));
        ASSERT_TRUE(plan.refusal);
        EXPECT_TRUE(plan.refusal->starts_with("Update refused: the world at " + install.world().string() + " could not be measured (")) << *plan.refusal;
        EXPECT_TRUE(plan.refusal->ends_with("), so there is no way to tell whether the backup volume has room for it. Nothing was changed.")) << *plan.refusal;
        EXPECT_FALSE(plan.world_present);
    }
}

TEST(UpdateSpaceNeed, names_what_the_space_is_for_by_verb_and_volume)
{
    Volume const install_volume { "/srv", 0 };
    Volume const backup_volume { "/backups", 0 };
    // `backup_planned` and `backup_volume` vary separately: a planned backup whose volume is
    // unknown must still yield a need, with nullopt as its volume, so that the caller can warn
    // about it.
    struct Case {
        bool validate;
        bool backup_planned;
        std::optional<Volume> backup_volume;
        std::vector<SpaceNeed> expected;
    };
    // The install needs 10 and the backup 3. On a shared volume they merge into one need of 13,
    // since two separate checks could each pass while the sum does not fit. Without a planned
    // backup the 3 is ignored, although it is still passed in.
    Case const cases[] {
        { false, false, std::nullopt, { { install_volume, "a full server download", 10 } } },
        { true, false, std::nullopt, { { install_volume, "re-checking this install's files with Steam", 10 } } },
        { false, true, install_volume, { { install_volume, "a full server download plus a backup of this world, which share a volume", 13 } } },
        { true, true, install_volume, { { install_volume, "re-checking this install's files with Steam plus a backup of this world, which share a volume", 13 } } },
        { false, true, backup_volume, { { install_volume, "a full server download", 10 }, { backup_volume, "a backup of this world", 3 } } },
        { true, true, std::nullopt, { { install_volume, "re-checking this install's files with Steam", 10 }, { std::nullopt, "a backup of this world", 3 } } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(update_space_need(install_volume, c.backup_volume, 10, c.backup_planned, 3, c.validate), c.expected)
            << "validate " << c.validate << ", backup " << c.backup_planned;

    // UINT64_MAX - 1 + 5 would wrap round to 3, and a need that small would pass on almost any
    // disk.
    auto const shared = update_space_need(install_volume, install_volume, UINT64_MAX - 1, true, 5, false);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].needed, UINT64_MAX) << "the sum saturates";
}

TEST(CheckUpdateFreeSpace, refuses_with_the_verb_of_the_run)
{
    // 1 GiB free against 2 GiB needed; the flag passed with it changes only the verb at the front
    // of the sentence.
    SpaceNeed const need { Volume { "/srv", gib }, "a backup of this world", 2 * gib };
    EXPECT_EQ(check_update_free_space(need, true),
        "Verify refused: not enough free disk space on /srv. 1.0 GB free, but this needs roughly 2.0 GB for a backup of this world. Free up space and "
        "try again; nothing was changed and the server was not stopped.");
    EXPECT_EQ(check_update_free_space({ Volume { "/srv", 2 * gib }, "x", 2 * gib }, false), std::nullopt) << "exactly enough passes";
}

TEST(PreflightUpdateFreeSpace, checks_the_install_volume_alone)
{
    SizedInstall install;
    ward::testing::write_text(install.world() / "Level.sav", "world");
    EXPECT_EQ(preflight_update_free_space(install.spec.install_dir, gib, false, install.one_volume(gib)), std::nullopt) << "the world is not counted";
    // The refusal names the volume that covers the install directory, here the root folder, and
    // not the install directory itself.
    auto refusal = preflight_update_free_space(install.spec.install_dir, gib, true, install.one_volume(gib - 1));
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->starts_with("Verify refused: not enough free disk space on " + install.root.string() + ". ")) << *refusal;
    EXPECT_TRUE(refusal->contains("for re-checking this install's files with Steam.")) << *refusal;

    rt::log::Capture capture;
    // With an empty volume list nothing can be matched, so the check passes and leaves one warning
    // that carries the need.
    EXPECT_EQ(preflight_update_free_space(install.spec.install_dir, gib, false, {}), std::nullopt);
    auto events = capture.events_for("ward_core::actor::machine");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("needed"), std::to_string(gib));
    EXPECT_EQ(events[0].field("need_is"), "a full server download");
}

TEST(InstanceHoldsWorld, an_unreadable_answer_counts_as_a_world)
{
    SizedInstall install;
    EXPECT_FALSE(instance_holds_world(install.spec)) << "no SaveGames folder";
    fs::create_directories(install.world());
    EXPECT_TRUE(instance_holds_world(install.spec));

    // A second world folder makes the question undecidable. The answer has to be true then,
    // because a false one would say that there is no world to protect.
    fs::create_directories(core::save::backup_save_games_root(install.spec.install_dir) / "fedcba9876543210fedcba9876543210");
    rt::log::Capture capture;
    EXPECT_TRUE(instance_holds_world(install.spec)) << "two worlds: the decision fails";
    auto events = capture.events_for("ward_core::actor::machine");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, rt::log::Level::Warn);
    EXPECT_EQ(events[0].message, "could not tell whether this instance holds a world, so assuming it does");
    EXPECT_EQ(events[0].field("instance"), install.spec.id.text());
    EXPECT_TRUE(events[0].field("error").starts_with("invalid spec: "));
}

} // namespace
} // namespace ward::instance
