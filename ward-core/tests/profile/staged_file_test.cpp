/*
 * Checks how instance files are named, how JSON reaches its target in two steps, and how a
 * settings ini is loaded. Staging writes the full text to a temporary beside the target, and
 * committing renames it into place; a staged file that is dropped, or whose commit fails, must
 * take its temporary with it and leave the target as it was. The tests work on real files in a
 * temporary folder, so modes, leftovers and contents are read back from disk.
 */
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>
#include <ward/core/profile/instance_files.h>
#include <ward/core/profile/staged_file.h>

using namespace ward::core;
using namespace ward::testing;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

InstanceId const some_id = *InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");

// Reads the number after the last dot of a temporary's name: a name ending in ".json.tmp.4321.7"
// gives 7, where 4321 is the process id.
std::uint64_t sequence_of(fs::path const& temporary)
{
    auto name = temporary.filename().string();
    return std::stoull(name.substr(name.rfind('.') + 1));
}

} // namespace

TEST(InstanceFiles, paths_use_the_canonical_id_text)
{
    // Nothing is created under this root, as the path functions are only compared with literal
    // results.
    fs::path root = "/data";
    EXPECT_EQ(profile_path(root, some_id), "/data/instances/0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b.json");
    EXPECT_EQ(runtime_record_path(root, some_id), "/data/instances/0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b.runtime");
    EXPECT_EQ(legacy_runtime_record_path(root, some_id), "/data/instances/0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b.runtime.json");
    EXPECT_EQ(trash_dir(root), "/data/instances/.trash");
    EXPECT_EQ(settings_ini_path("/srv/hill"), "/srv/hill/Pal/Saved/Config/LinuxServer/PalWorldSettings.ini");
}

TEST(StagedFile, staging_creates_a_private_instances_folder_and_leaves_the_target_alone)
{
    TempDir root;
    auto target = profile_path(root.path, some_id);
    auto staged = stage_json_file(target, Json { { "a", 1 } });
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(mode_of(instances_dir(root.path)), 0700u);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(staged->temporary_path().parent_path(), target.parent_path());
    // rfind with position 0 can match only at the start, so this is a prefix check: target name,
    // ".tmp.", process id and a dot, with the sequence number left open.
    EXPECT_EQ(staged->temporary_path().filename().string().rfind(target.filename().string() + ".tmp." + std::to_string(::getpid()) + ".", 0), 0u);
    EXPECT_EQ(mode_of(staged->temporary_path()), 0600u);
    EXPECT_EQ(read_text(staged->temporary_path()), "{\n  \"a\": 1\n}");

    // Committing takes the staged file by move, so its temporary path must not be asked for
    // afterwards.
    ASSERT_TRUE(commit_staged_file(std::move(staged).value()));
    EXPECT_EQ(read_text(target), "{\n  \"a\": 1\n}");
    EXPECT_EQ(mode_of(target), 0600u);
    // An exact listing proves that the temporary was renamed rather than copied and left behind.
    EXPECT_EQ(names_in(instances_dir(root.path)), std::vector<std::string> { target.filename().string() });
}

TEST(StagedFile, two_stagings_take_consecutive_numbers_and_the_last_commit_wins)
{
    TempDir root;
    auto target = profile_path(root.path, some_id);
    auto first = stage_json_file(target, Json { { "n", 1 } });
    auto second = stage_json_file(target, Json { { "n", 2 } });
    ASSERT_TRUE(first && second);
    EXPECT_EQ(sequence_of(second->temporary_path()), sequence_of(first->temporary_path()) + 1);
    ASSERT_TRUE(commit_staged_file(std::move(second).value()));
    // Commit order decides, not staging order: the file staged first is committed last, so its
    // value 1 replaces the 2 already in the target.
    ASSERT_TRUE(commit_staged_file(std::move(first).value()));
    EXPECT_EQ(read_text(target), "{\n  \"n\": 1\n}");
}

TEST(StagedFile, dropping_an_uncommitted_file_removes_it_and_keeps_the_target)
{
    TempDir root;
    auto target = profile_path(root.path, some_id);
    write_text(target, "earlier");
    fs::path temporary;
    {
        // The inner scope ends the staged file's life without a commit, while the path copied out
        // of it stays usable for the check below.
        auto staged = stage_json_file(target, Json { { "n", 1 } });
        ASSERT_TRUE(staged);
        temporary = staged->temporary_path();
        EXPECT_TRUE(fs::exists(temporary));
    }
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(read_text(target), "earlier");
}

TEST(StagedFile, a_failed_rename_reports_io_removes_the_temporary_and_keeps_the_target)
{
    TempDir root;
    // A folder that is not empty cannot be replaced by a file.
    auto target = instances_dir(root.path) / "occupied";
    write_text(target / "inside", "earlier");
    auto staged = stage_json_file(target, Json::object());
    ASSERT_TRUE(staged);
    // The path is copied now because the next line moves the staged file away.
    auto temporary = staged->temporary_path();
    auto committed = commit_staged_file(std::move(staged).value());
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), CoreErrorKind::Io);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(read_text(target / "inside"), "earlier");
}

TEST(StagedFile, an_unwritable_folder_fails_staging_with_io)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores folder permissions";
    TempDir root;
    fs::create_directories(instances_dir(root.path));
    // Without write permission no temporary can be created in the folder, though it can still be
    // listed and entered.
    fs::permissions(instances_dir(root.path), fs::perms::owner_read | fs::perms::owner_exec);
    auto staged = stage_json_file(profile_path(root.path, some_id), Json::object());
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind(), CoreErrorKind::Io);
    // Full access returns before the temporary folder goes out of scope.
    fs::permissions(instances_dir(root.path), fs::perms::owner_all);
}

TEST(StagedFile, layout_is_two_space_pretty_print_without_a_final_newline)
{
    // The keys are given as b, a, c but print as a, b, c, because this JSON type keeps object
    // members sorted; empty containers stay on one line.
    Json value { { "b", Json::array() }, { "a", Json::object() }, { "c", Json::array({ 1, "x" }) } };
    auto text = print_json_record(value);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    \"x\"\n  ]\n}");
}

TEST(StagedFile, text_that_is_not_utf8_fails_as_json_before_anything_is_written)
{
    TempDir root;
    auto target = profile_path(root.path, some_id);
    // The byte 0xff never occurs in valid UTF-8, so turning this value into text has to fail.
    auto staged = stage_json_file(target, Json { { "name", std::string { "\xff" } } });
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind(), CoreErrorKind::Json);
    // is_empty throws for a missing path, so this also expects staging to have created the folder
    // before the text was refused.
    EXPECT_TRUE(fs::is_empty(instances_dir(root.path)));
}

TEST(SettingsIni, load_reports_the_first_byte_that_is_not_utf8)
{
    TempDir root;
    auto path = root.path / "PalWorldSettings.ini";
    struct Case {
        std::string text;
        std::size_t offset;
    };
    // The offset counts bytes from zero and names the start of the bad sequence. In the second
    // case 120 letters fill bytes 0 to 119, and 0xc3 at 120 opens a two-byte character that "(" at
    // 121 cannot finish, so the answer is 120 and not 121.
    Case const cases[] = {
        { "\xff[/Script/Pal.PalGameWorldSettings]\n", 0 },
        { std::string(120, 'a') + "\xc3(", 120 },
    };
    for (auto const& c : cases) {
        write_text(path, c.text);
        auto doc = load_settings_ini(path);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().kind(), CoreErrorKind::InvalidSpec);
        EXPECT_EQ(doc.error().message(), path.string() + ": not valid UTF-8 at byte offset " + std::to_string(c.offset));
    }
}

TEST(SettingsIni, load_parses_the_file_or_names_it_in_the_refusal)
{
    TempDir root;
    auto path = root.path / "PalWorldSettings.ini";
    // A missing file is told apart from a malformed one, which further down gives InvalidSpec.
    EXPECT_TRUE(load_settings_ini(path).error().is_not_found());

    write_text(path, "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Hill\",MaxPlayers=16)\n");
    auto doc = load_settings_ini(path);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_NE(ini::ini_doc_lookup(*doc, "MaxPlayers"), nullptr);

    write_text(path, "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=nonsense\n");
    auto refused = load_settings_ini(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreErrorKind::InvalidSpec);
    // Only the path prefix is fixed here; the parser's own wording after it may change.
    EXPECT_EQ(refused.error().message().rfind(path.string() + ": ", 0), 0u);
}
