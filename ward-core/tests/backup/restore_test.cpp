/*
 * Runs run_restore_task on temporary installs and compares the disk before and after with tree_of
 * snapshots. A test builds an archive, either with the creator or member by member with a manifest
 * altered to lie, restores it under a fixed clock, and checks the report, the log or the error
 * text. RestoreSeams is how a test reaches inside: it replaces the clock, the list of volumes and
 * the rename, and hooks in before a member is staged. A snapshot has to be taken after the setup
 * and before the restore, or the setup itself would show up as a difference.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <ward/core/backup/archive_verify.h>
#include <ward/core/backup/member_names.h>
#include <ward/core/backup/restore.h>
#include <ward/rt/log.h>
#include <ward/rt/rename_no_replace.h>
#include "backup/libzip_api.h"
#include "backup/restore_fixture.h"

using namespace ward::core;
using namespace ward::core::backup;
using namespace ward::core::testing;
using namespace ward::testing;
namespace fs = std::filesystem;

namespace {

// The fixed time makes the stamp in the undo and parked folder names predictable, so undo_name and
// parked_name can spell them out.
RestoreSeams fixed_clock() { return RestoreSeams { .now = restore_now }; }

// The suffix is what a restore appends when the plain name is already taken, such as "-2" for a
// second restore with the same stamp.
std::string undo_name(std::string_view suffix = "") { return fmt::format("{}.restore-undo-{}{}", restore_guid, restore_stamp, suffix); }
// The old world bears this name from the moment it is moved aside until it is renamed to
// undo_name(), and keeps it if that last rename fails.
std::string parked_name() { return fmt::format("{}.pre-restore-{}", restore_guid, restore_stamp); }

// The pairs are applied in the order given, each to the result of the one before. After a
// replacement the search goes on behind the inserted text, so a value that contains its own
// placeholder is not expanded again. A placeholder must not be empty: find would match it at once
// every time and the loop would not end.
std::string replace_all(std::string text, std::vector<std::pair<std::string, std::string>> const& values)
{
    for (auto const& [from, to] : values)
        for (auto where = text.find(from); where != std::string::npos; where = text.find(from, where + to.size()))
            text.replace(where, from.size(), to);
    return text;
}

// An empty list gives the free-space check no volume to hold the manifest's sizes against, so a
// manifest that claims many gigabytes gets as far as the caps or the digests on a disk of any
// size. The seams passed in are changed in place and returned.
RestoreSeams& no_volumes(RestoreSeams& seams)
{
    seams.volumes = [] { return std::vector<save::MountedVolume> {}; };
    return seams;
}

// Cases below rely on the order and the lengths: manifest entry 0 is world/Level.sav with 5 bytes,
// and entry 1, which is also the last, is world/Players/1.sav with 6 bytes.
MemberList const world_members = { { "world/Level.sav", "level" }, { "world/Players/1.sav", "player" } };

} // namespace

TEST(Restore, round_trip_puts_the_archived_world_in_place_and_keeps_the_old_one_as_undo)
{
    RestoreInstall install;
    install.write_old_world();
    // Both snapshots are taken before the restore. The live INI says Live=1 and the archived one
    // Archived=1, so a restore that wrote over the live config would change the second snapshot.
    auto const old_world = tree_of(install.live());
    auto const live_config = tree_of(save::server_config_dir(install.spec.install_dir));
    // A leftover from an earlier restore, under a name the archive does not hold: it would survive
    // if the new config were merged into the folder instead of replacing it.
    ward::testing::write_text(save::saved_dir(install.spec.install_dir) / "Config" / ".restored-config" / "stale.ini", "stale");
    auto archive = install.created_archive();

    auto report = run_restore_task(archive, install.spec, fixed_clock());
    ASSERT_TRUE(report) << report.error().text();
    // Three world files and one config file; manifest.json itself is not counted.
    EXPECT_EQ(report->files_verified, 4u);
    EXPECT_EQ(report->world_guid, restore_guid);
    EXPECT_EQ(report->pre_restore_dir, install.world_root / undo_name());
    auto restored_config = save::saved_dir(install.spec.install_dir) / "Config" / ".restored-config";
    EXPECT_EQ(report->restored_config_dir, restored_config);

    auto opened = open_backup_archive(archive);
    auto manifest = read_backup_manifest(*opened, archive).value();
    // The part of the path before the first slash decides where a file must have landed: world/ in
    // the live world, anything else, here config/, in .restored-config. The bytes on disk are
    // hashed again, so the check does not lean on the restore's own verification.
    for (auto const& file : manifest.files) {
        auto relative = file.path.substr(file.path.find('/') + 1);
        auto const& base = file.path.starts_with("world/") ? install.live() : restored_config;
        EXPECT_EQ(digest_hex(read_text(base / relative)), file.sha256) << file.path;
    }
    EXPECT_EQ(tree_of(install.world_root / undo_name()), old_world);
    EXPECT_EQ(tree_of(save::server_config_dir(install.spec.install_dir)), live_config) << "the live config is never written";
    EXPECT_FALSE(fs::exists(restored_config / "stale.ini")) << "an existing .restored-config is replaced";
    EXPECT_TRUE(install.leftover_staging().empty());
    // The parked name is absent here, which shows that it is a step on the way and was renamed to
    // the undo name.
    EXPECT_EQ(names_in(install.world_root), (std::vector<std::string> { std::string(restore_guid), undo_name() }));

    // The clock has not moved, so the plain undo name is already taken by the first restore and
    // the second must pick another instead of replacing that folder.
    auto second = run_restore_task(archive, install.spec, fixed_clock());
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->pre_restore_dir, install.world_root / undo_name("-2")) << "a second restore in the same second";
}

// No old world is written first, so there is nothing to park and pre_restore_dir stays empty; the
// archive has no config/ member, so restored_config_dir does too.
TEST(Restore, without_a_world_or_config_it_reports_neither_path)
{
    RestoreInstall install;
    auto archive = install.written_archive("bare", world_members);
    auto report = run_restore_task(archive, install.spec, fixed_clock());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->files_verified, 2u);
    EXPECT_FALSE(report->pre_restore_dir);
    EXPECT_FALSE(report->restored_config_dir);
    EXPECT_EQ(read_text(install.live() / "Players/1.sav"), "player");
}

TEST(Restore, a_legacy_world_option_is_verified_and_counted_but_not_written)
{
    RestoreInstall install;
    MemberList members = world_members;
    // The odd letter case shows that the option file is recognised whatever the case of its name.
    // It is counted, which makes three files, but left out of the live world.
    members.emplace_back("world/worldOPTION.sav", "legacy");
    ward::rt::log::Capture capture;
    auto report = run_restore_task(install.written_archive("legacy", members), install.spec, fixed_clock());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->files_verified, 3u);
    EXPECT_FALSE(fs::exists(install.live() / "worldOPTION.sav"));
    EXPECT_TRUE(capture.mentions("verified but did not restore legacy WorldOption.sav because it overrides the live INI"));

    // The option file was appended last, so back() is its manifest entry. Sixty-four times 'f' has
    // the length of a SHA-256 in hex but is not the digest of "legacy", so the restore must fail
    // even though this file would not be written.
    auto lying = install.written_archive("legacy-lying", members, [](BackupManifest& m) { m.files.back().sha256 = std::string(64, 'f'); });
    EXPECT_FALSE(run_restore_task(lying, install.spec, fixed_clock())) << "it is verified all the same";
}

TEST(Restore, accepts_the_names_the_rules_let_pass)
{
    // Each name is a near miss of a refused one: COM0 and COM10 beside the device name COM1, A~1B
    // with a letter after the tilde and digit, and LONGNAME~1, whose ten characters are too long
    // for an 8.3 short name such as PROGRA~1.
    RestoreInstall install;
    MemberList members = { { "world/COM0", "a" }, { "world/COM10", "b" }, { "world/A~1B", "c" }, { "world/LONGNAME~1", "d" } };
    auto report = run_restore_task(install.written_archive("passing", members), install.spec, fixed_clock());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->files_verified, 4u);
}

// Each refusal leaves the live world's bytes and listing as they were and no staging folder behind.
TEST(Restore, refusals_leave_the_live_world_untouched)
{
    struct Case {
        std::string name;
        MemberList members;
        std::function<void(BackupManifest&)> patch;
        std::string expected; // The whole text; "{}" stands for the archive path, "{root}" for the world root.
        // Runs after the old world is written and before the snapshot and the archive, so whatever
        // it puts into the world root counts as the state to be preserved.
        std::function<void(RestoreInstall&, RestoreSeams&)> setup {};
    };
    // Turns a change to one manifest entry into a patch of the whole manifest. Index and change
    // are captured by value because the patch runs long after this call has returned.
    auto at = [](std::size_t i, auto change) { return [=](BackupManifest& m) { change(m.files[i]); }; };
    constexpr std::uint64_t gib = 1073741824ULL;
    // Most cases break one thing and leave the rest truthful, so the exact text also pins which
    // check speaks first. An empty expected text marks a case whose message is matched by a
    // fragment in the loop below.
    std::vector<Case> cases = {
        { "schema 2", world_members, [](BackupManifest& m) { m.schema_version = 2; },
          "invalid spec: Restore refused: {} was created by a newer Hostwarden (backup format 2, this build reads up to 1). The archive is fine — install that version of Hostwarden, or a newer one, and restore it from there. Nothing was changed and the world now in place was not touched." },
        { "another slug", world_members, [](BackupManifest& m) { m.slug = "beta"; },
          "invalid spec: {} was taken from instance beta, not alpha; refusing to restore it here — it would leave a second world directory under Pal/Saved/SaveGames/0/ and silently disable every later backup of alpha" },
        { "another world", world_members, [](BackupManifest& m) { m.world_guid = "fedcba9876543210fedcba9876543210"; },
          "invalid spec: {root} already holds a different world (0123456789abcdef0123456789abcdef); {} restores fedcba9876543210fedcba9876543210 instead, which would leave two world directories there — the server would keep booting 0123456789abcdef0123456789abcdef, and every later backup would refuse to run. Park or remove the existing world first." },
        { "two worlds", world_members, {}, "",
          [](RestoreInstall& i, RestoreSeams&) { write_text(i.world_root / "fedcba9876543210fedcba9876543210/Level.sav", "x"); } },
        { "one byte short", world_members, [](BackupManifest& m) { m.files[0].size = 3 * gib / 2; m.files[1].size = 0; },
          "invalid spec: Restore refused: not enough free disk space on {install}. 1.5 GB free, but restoring {} needs roughly 1.5 GB for the world it holds. Free up space and try again; nothing was changed and the world now in place was not touched.",
          [](RestoreInstall& i, RestoreSeams& s) {
              // The manifest asks for 3 * gib / 2 = 1610612736 bytes and this volume has
              // 1610612735, one too few, though both print as 1.5 GB. The root volume reports
              // unlimited space, so the refusal comes about only if the check picks the volume
              // mounted at the install folder.
              auto mount = i.spec.install_dir;
              s.volumes = [mount] { return std::vector<save::MountedVolume> { { "/", UINT64_MAX }, { mount, 3 * gib / 2 - 1 } }; };
          } },
        { "per-file cap plus one", world_members, at(0, [](BackupFile& f) { f.size = restore_file_cap + 1; }),
          "invalid spec: {}: manifest.json says world/Level.sav holds 34359738369 bytes, past the 34359738368-byte per-file restore cap; refusing to restore" },
        { "per-file cap exactly", world_members, at(0, [](BackupFile& f) { f.size = restore_file_cap; }),
          "", [](RestoreInstall&, RestoreSeams& s) { no_volumes(s); } },
        { "total cap plus one", world_members, [](BackupManifest& m) {
              // Four files at the per-file cap make 4 * 34359738368 = 137438953472, exactly the
              // total cap, and the fifth adds the one byte that passes it. No single file breaks
              // its own cap. The list does not match the archive's two members either, so the cap
              // has to be checked before the members are compared.
              m.files = { { "world/a", restore_file_cap, "" }, { "world/b", restore_file_cap, "" }, { "world/c", restore_file_cap, "" },
                          { "world/d", restore_file_cap, "" }, { "world/e", 1, "" } }; },
          "invalid spec: {}: manifest.json describes more than the 137438953472-byte restore cap in total; refusing to restore",
          [](RestoreInstall&, RestoreSeams& s) { no_volumes(s); } },
        { "the same path twice", world_members, [](BackupManifest& m) { m.files.push_back(m.files[0]); }, "invalid spec: {}: the manifest lists the same path twice" },
        { "case twins", { { "world/Players/A.sav", "a" }, { "world/players/a.sav", "b" } }, {},
          "invalid spec: {}: world/Players/A.sav and world/players/a.sav differ only in letter case; Windows would collapse them into one file, so what was verified is not what would be restored — refusing to restore" },
        { "unexpected member", { { "world/Level.sav", "level" }, { "extra/x", "x" } }, {},
          "invalid spec: {}: unexpected archive member extra/x; a backup holds only world/, config/ and manifest.json" },
        { "unlisted member", world_members, [](BackupManifest& m) { m.files.pop_back(); },
          "invalid spec: {}: world/Players/1.sav is in the archive but not in manifest.json; refusing to restore" },
        { "repeated member", { { "world/Level.sav", "level" }, { "world/Level.sav", "level" } }, [](BackupManifest& m) { m.files.pop_back(); },
          "invalid spec: {}: world/Level.sav appears in the archive more than once; what would be restored is not what was verified — refusing to restore" },
        { "entry without member", world_members, [](BackupManifest& m) { m.files.push_back({ "world/gone", 0, digest_hex("") }); },
          "invalid spec: {}: manifest.json lists 3 files but the archive holds 2; refusing to restore" },
        { "empty manifest", {}, {}, "invalid spec: the archive holds no world/ tree; refusing to restore" },
    };
    // The digest stays right and only the size is off by one, 5 or 7 against the real 6, so the
    // size must be compared in its own right. The doubled braces come out of fmt::format as "{}",
    // which the loop later replaces with the archive path.
    for (std::int64_t delta : { -1, 1 })
        cases.push_back({ fmt::format("size {:+}", delta), world_members, at(1, [delta](BackupFile& f) { f.size = static_cast<std::uint64_t>(6 + delta); }),
                          fmt::format("invalid spec: {{}}: world/Players/1.sav failed verification (expected sha256 {} of {} bytes, extracted {} of 6 bytes); nothing has been restored",
                                      digest_hex("player"), 6 + delta, digest_hex("player")) });
    // The reverse of the size cases: the size of 6 is true, and the digest belongs to another
    // text.
    cases.push_back({ "digest off", world_members, at(1, [](BackupFile& f) { f.sha256 = digest_hex("players"); }),
                      fmt::format("invalid spec: {{}}: world/Players/1.sav failed verification (expected sha256 {} of 6 bytes, extracted {} of 6 bytes); nothing has been restored",
                                  digest_hex("players"), digest_hex("player")) });
    // The same digest value in capitals is refused, because the manifest's hex text has to match
    // letter for letter.
    std::string upper = digest_hex("player");
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(c));
    cases.push_back({ "upper-case digest", world_members, at(1, [upper](BackupFile& f) { f.sha256 = upper; }),
                      fmt::format("invalid spec: {{}}: world/Players/1.sav failed verification (expected sha256 {} of 6 bytes, extracted {} of 6 bytes); nothing has been restored",
                                  upper, digest_hex("player")) });
    // The second member's manifest entry is dropped, so the bad name stands only in the archive;
    // the name must be refused before the member is missed in the manifest. The reason is taken
    // from archive_member_name_refusal itself, and "accepted?" makes the comparison fail if that
    // function lets a listed name pass.
    for (std::string name : { "", "world\\Level.sav", "/world/Level.sav", "world/./Level.sav", "world/../Level.sav", "world//Level.sav", "world/C:Level.sav",
                              "world/Level.sav.", "world/Level.sav ", "world/nul.txt", "world/COM1", "world/LPT\u00b2", "world/PROGRA~1" })
        cases.push_back({ "rule: " + name, { { "world/Level.sav", "level" }, { name, "x" } }, [](BackupManifest& m) { m.files.pop_back(); },
                          fmt::format("invalid spec: {{}}: refusing to extract {}: {}", name, archive_member_name_refusal(name).value_or("accepted?")) });
    // Every name is checked before any member is read: a refused name is reported although an earlier member
    // fails its digest.
    cases.push_back({ "refused name after a damaged member", { { "world/Level.sav", "level" }, { "world/nul.txt", "x" } },
                      [](BackupManifest& m) { m.files[0].sha256 = digest_hex("other"); m.files.pop_back(); },
                      fmt::format("invalid spec: {{}}: refusing to extract world/nul.txt: {}", archive_member_name_refusal("world/nul.txt").value_or("accepted?")) });
    cases.push_back({ "link planted in staging", world_members, {}, "invalid spec: {staging}/world/Players is a junction or symlink; refusing to write through it",
                      [](RestoreInstall& i, RestoreSeams& s) {
                          // The target lies outside the staging folder. If a member were written
                          // through the link, its file would turn up here, and the loop checks
                          // after the restore that the folder is empty.
                          auto elsewhere = i.temp / "elsewhere";
                          fs::create_directories(elsewhere);
                          // The link has to appear while the restore is running, since the staging
                          // folder does not exist earlier. The hook acts just before the one
                          // member that needs world/Players, so the restore meets a link where it
                          // expects to create or find a plain folder.
                          s.before_member = [elsewhere](fs::path const& staging, std::string_view member, std::size_t) {
                              // NB: members are staged in parallel, so world/ may not be there yet.
                              if (member == "world/Players/1.sav") {
                                  fs::create_directories(staging / "world");
                                  fs::create_directory_symlink(elsewhere, staging / "world" / "Players");
                              }
                          };
                      } });

    std::size_t n = 0;
    for (auto& c : cases) {
        RestoreInstall install;
        install.write_old_world();
        RestoreSeams seams = fixed_clock();
        if (c.setup)
            c.setup(install, seams);
        // Taken after the setup, so the second world planted by "two worlds" belongs to what must
        // remain.
        auto const set_up = tree_of(install.world_root);
        auto archive = install.written_archive(fmt::format("case-{}", n++), c.members, c.patch);
        fs::path staging;
        // The case's own hook is copied before the seam is replaced; the wrapper calls the copy,
        // as calling the seam would call itself. The wrapper is needed to learn the staging
        // folder's path, which the expected text of the link case contains. In cases refused
        // before staging the path stays empty and no text uses it.
        auto planted = seams.before_member;
        seams.before_member = [&](fs::path const& at, std::string_view member, std::size_t index) {
            staging = at;
            if (planted)
                planted(at, member, index);
        };
        auto restored = run_restore_task(archive, install.spec, seams);
        ASSERT_FALSE(restored) << c.name;
        auto expected = replace_all(c.expected, { { "{root}", install.world_root.string() }, { "{staging}", staging.string() },
                                                  { "{install}", install.spec.install_dir.string() }, { "{}", archive.string() } });
        // Two cases are matched by a fragment. A declared size exactly at the cap must pass the
        // cap check, so that case is expected to fail later, at verification, where the member
        // turns out to hold 5 bytes.
        if (c.name == "two worlds")
            EXPECT_TRUE(restored.error().message().find("world directories") != std::string::npos) << restored.error().text();
        else if (c.name == "per-file cap exactly")
            EXPECT_TRUE(restored.error().message().find("world/Level.sav failed verification") != std::string::npos) << restored.error().text();
        else
            EXPECT_EQ(restored.error().text(), expected) << c.name;
        EXPECT_EQ(tree_of(install.world_root), set_up) << c.name;
        EXPECT_TRUE(install.leftover_staging().empty()) << c.name;
        // tree_of gives an empty map for a folder that does not exist, so this also holds for the
        // cases that never create it.
        EXPECT_TRUE(tree_of(install.temp / "elsewhere").empty()) << c.name;
    }
}

TEST(Restore, a_reused_slug_with_another_id_warns_and_restores)
{
    RestoreInstall install;
    ward::rt::log::Capture capture;
    // Only the instance id differs; the slug still matches. That is worth a warning but no
    // refusal, unlike another slug, which is refused above.
    auto other = install.written_archive("other-id", world_members, [](BackupManifest& m) { m.instance_id = InstanceId::parse("01890a5d-ac96-774b-bcce-b302099a8058").value(); });
    ASSERT_TRUE(run_restore_task(other, install.spec, fixed_clock()));
    EXPECT_TRUE(capture.mentions("this archive was taken from a different instance that used the same slug"));
}

namespace {

// A rename seam that fails the renames `fails` picks with EIO and does every other one.
RestoreSeams failing_renames(std::function<bool(fs::path const& from, fs::path const& to)> fails)
{
    RestoreSeams seams = fixed_clock();
    // A picked rename returns its error before anything moves, so the source stays where it was,
    // as after a real failed rename. The predicate is captured by value because the seam outlives
    // this function.
    seams.rename = [fails](fs::path const& from, fs::path const& to) {
        if (fails(from, to))
            return std::make_error_code(std::errc::io_error);
        return ward::rt::rename_no_replace(from, to);
    };
    return seams;
}

// Looks at the last path component alone, so a match in a parent folder's name does not count.
bool named(fs::path const& path, std::string_view part) { return path.filename().string().find(part) != std::string::npos; }

} // namespace

// Fails the renames of the commit one at a time. Until the archived world is in place a fault
// fails the restore, and the old world goes back or is named in the error; after that a fault only
// changes what the report says.
TEST(Restore, commit_faults_leave_a_whole_world_and_say_where)
{
    struct Case {
        std::string name;
        std::function<bool(fs::path const&, fs::path const&)> fails;
        bool succeeds;
        std::string live_world; // "old" or "new".
        std::string expected;   // Error text, or the pre_restore_dir file name; "{live}" and "{parked}" stand for the paths.
    };
    // The predicates tell the steps apart by their paths: live to .pre-restore- is the parking,
    // the staged "world" to live is the swap, and .pre-restore- as the source is the rollback. If
    // the undo rename fails, the restore still succeeds and reports the parked name, because that
    // is where the old world remains.
    std::vector<Case> const cases = {
        { "park fails", [](auto const&, auto const& to) { return named(to, ".pre-restore-"); }, false, "old", "io error: Input/output error" },
        { "swap fails", [](auto const& from, auto const&) { return from.filename() == "world"; }, false, "old", "io error: Input/output error" },
        { "swap and rollback fail", [](auto const& from, auto const&) { return from.filename() == "world" || named(from, ".pre-restore-"); }, false, "none",
          "io error: the restore failed (io error: Input/output error) and rolling back failed too (Input/output error); the previous world is intact at {parked} and must be renamed to {live} by hand" },
        { "undo rename fails", [](auto const&, auto const& to) { return named(to, ".restore-undo-"); }, true, "new", parked_name() },
        { "config placement fails", [](auto const&, auto const& to) { return named(to, ".restored-config"); }, true, "new", undo_name() },
    };
    for (auto const& c : cases) {
        RestoreInstall install;
        install.write_old_world();
        auto const old_world = tree_of(install.live());
        auto archive = install.created_archive();
        auto restored = run_restore_task(archive, install.spec, failing_renames(c.fails));
        auto parked = install.world_root / parked_name();
        // Compared with the expected outcome first, because the branches below read either the
        // report or the error, and only one of them exists.
        ASSERT_EQ(restored.has_value(), c.succeeds) << c.name << ": " << (restored ? "" : restored.error().text());
        if (c.succeeds) {
            EXPECT_EQ(restored->pre_restore_dir, install.world_root / c.expected) << c.name;
            EXPECT_EQ(tree_of(install.world_root / c.expected), old_world) << c.name;
            EXPECT_EQ(restored->restored_config_dir.has_value(), c.name != "config placement fails") << c.name;
        } else {
            EXPECT_EQ(restored.error().text(), replace_all(c.expected, { { "{parked}", parked.string() }, { "{live}", install.live().string() } })) << c.name;
        }
        // With "none" the live path must be missing and the old world whole under its parked name,
        // as the error text promises. For "new", LevelMeta.sav is a sure sign, since the old world
        // has no such file.
        if (c.live_world == "old")
            EXPECT_EQ(tree_of(install.live()), old_world) << c.name;
        else if (c.live_world == "none") {
            EXPECT_FALSE(fs::exists(install.live())) << c.name;
            EXPECT_EQ(tree_of(parked), old_world) << c.name;
        } else
            EXPECT_EQ(read_text(install.live() / "LevelMeta.sav"), "new meta") << c.name;
        EXPECT_TRUE(install.leftover_staging().empty()) << c.name;
    }
}

// A member stored as a symbolic link is never written as a plain file that a later member is then created
// beneath: the restore names the member and the archive, and leaves the live world as it was.
TEST(Restore, a_symbolic_link_member_is_refused_by_name)
{
    RestoreInstall install;
    install.write_old_world();
    auto const before = tree_of(install.world_root);
    // The text "/etc" is what the link would point to once the entry is marked as one; the member
    // after it has a path that runs through the link.
    MemberList const members { { "world/Level.sav", "level" }, { "world/Players", "/etc" }, { "world/Players/1.sav", "player" } };
    auto archive = install.written_archive("link-member", members);
    {
        int error = 0;
        zip_t* zip = zip_open(archive.c_str(), 0, &error);
        ASSERT_NE(zip, nullptr) << error;
        auto index = zip_name_locate(zip, "world/Players", 0);
        ASSERT_GE(index, 0);
        // An entry marked as made on Unix carries its file mode in the upper 16 bits of the
        // external attributes, hence the shift. The fixture writes plain entries, so the link type
        // is set afterwards.
        ASSERT_EQ(zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16), 0);
        // libzip writes the changed attributes to the archive when it is closed, so this must
        // succeed before the restore opens the file.
        ASSERT_EQ(zip_close(zip), 0);
    }
    RestoreSeams seams = fixed_clock();
    no_volumes(seams);
    auto restored = run_restore_task(archive, install.spec, seams);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().text(), fmt::format("invalid spec: {}: refusing to extract world/Players: it is a symbolic link, and a backup holds only files "
                                                   "and folders; nothing has been restored",
                                                   archive.string()));
    EXPECT_EQ(tree_of(install.world_root), before);
    EXPECT_TRUE(install.leftover_staging().empty());
}
