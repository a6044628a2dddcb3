// The data folder: where it is, that the folders the shell makes are private whatever the umask, and that an
// existing folder another user could change (or owns) is refused and left as it was.

#include "shell/private_folder.h"
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

using namespace hostwarden::shell;
namespace fs = std::filesystem;

namespace {

constexpr uid_t other_user = 65534; // nobody

// Compared as a whole, so a change of wording in the shell has to be made here too.
constexpr std::string_view no_folder_sentence = "Neither HOME nor XDG_DATA_HOME is set to an absolute folder, so Hostwarden has no folder of "
                                                "its own; set HOME (or XDG_DATA_HOME) to an absolute folder and start Hostwarden again.";

// The umask belongs to the whole process, so the old one is put back on every way out of the
// scope, a failed ASSERT included; otherwise later tests would make their files under it.
struct UmaskScope {
    mode_t saved;
    explicit UmaskScope(mode_t mask)
        : saved(::umask(mask))
    {
    }
    ~UmaskScope() { ::umask(saved); }
};

// What a test makes at the data folder's place (`folder`); `elsewhere` is a scratch folder for link targets.
using Arrange = void (*)(fs::path const& folder, fs::path const& elsewhere);

// `arrange` is a plain function pointer, so the lambdas in the tables cannot capture; all they
// need comes in as the two paths.
struct FolderCase {
    char const* name;
    Arrange arrange;
    char const* refusal; // A part of the refusal's text; null when the folder is accepted.
};

void make_with_mode(fs::path const& path, mode_t mode)
{
    // mkdir filters its mode through the umask: 0777 under umask 022 would give 0755 and turn a
    // refused case into an accepted one. chmod is not filtered, so it sets the exact mode.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Runs each case in a fresh base folder: prepare_data_folder accepts it or refuses it without changing it.
void check_folder_cases(std::initializer_list<FolderCase> cases)
{
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        ward::testing::TempDir base { "hw-folder" };
        ward::testing::TempDir elsewhere { "hw-elsewhere" };
        // The base folder is passed in place of XDG_DATA_HOME, with no HOME. The data folder below
        // it does not exist yet, which leaves its place free for `arrange`.
        auto location = resolve_data_location(base.path.c_str(), nullptr);
        ASSERT_TRUE(location);
        row.arrange(location->data_folder, elsewhere.path);
        struct stat before {};
        ::lstat(location->data_folder.c_str(), &before);

        auto prepared = prepare_data_folder(*location);
        if (!row.refusal) {
            EXPECT_TRUE(prepared) << prepared.error().error.message;
            // Acceptance also means the web data folder was made inside, through the link where
            // the data folder is one.
            EXPECT_TRUE(fs::is_directory(location->web_data));
            continue;
        }
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().kind, FolderError::Kind::Refused) << "the folder is there: nothing failed to be made";
        EXPECT_NE(prepared.error().error.message.find(row.refusal), std::string::npos) << prepared.error().error.message;
        EXPECT_TRUE(prepared.error().error.message.ends_with("start Hostwarden again.")) << prepared.error().error.message;
        struct stat after {};
        ::lstat(location->data_folder.c_str(), &after);
        // Both looks use lstat, so for a link these two lines compare the link itself and not its
        // target.
        EXPECT_EQ(after.st_mode, before.st_mode) << "a refused folder is not repaired";
        EXPECT_EQ(after.st_uid, before.st_uid);
        // The refusal has to come before anything is made inside the folder.
        EXPECT_FALSE(fs::exists(location->web_data));
    }
}

} // namespace

TEST(DataLocation, is_resolved_from_an_absolute_xdg_data_home_or_home_and_never_falls_back)
{
    // An empty `base` means that resolving must fail with no_folder_sentence.
    struct Row {
        char const* xdg_data_home;
        char const* home;
        std::optional<fs::path> base;
    };
    // A relative or empty XDG_DATA_HOME counts as unset: "relative" with HOME "/home/o" gives
    // /home/o/.local/share. A relative or empty HOME is no use either, so "relative" with no HOME
    // gives an error and not a path below the working directory.
    Row const rows[] {
        { "/srv/data", "/home/o", "/srv/data" },
        { "relative", "/home/o", "/home/o/.local/share" },
        { nullptr, "/home/o", "/home/o/.local/share" },
        { "", "/home/o", "/home/o/.local/share" },
        { nullptr, nullptr, std::nullopt },
        { "", "", std::nullopt },
        { "relative", nullptr, std::nullopt },
        { nullptr, "relative", std::nullopt },
    };
    for (auto const& row : rows) {
        // Tells a null pointer from an empty string in the trace, since both occur in the rows.
        SCOPED_TRACE(::testing::Message() << (row.xdg_data_home ? row.xdg_data_home : "(unset)") << " / " << (row.home ? row.home : "(unset)"));
        auto location = resolve_data_location(row.xdg_data_home, row.home);
        if (!row.base) {
            ASSERT_FALSE(location);
            EXPECT_EQ(location.error().message, no_folder_sentence);
            continue;
        }
        ASSERT_TRUE(location);
        EXPECT_EQ(location->base, *row.base);
        EXPECT_EQ(location->data_folder, *row.base / "com.hostwarden.app");
        EXPECT_EQ(location->web_data, *row.base / "com.hostwarden.app" / "webview");
        // The socket lies beside the data folder, not in it.
        EXPECT_EQ(location->socket, *row.base / "com.hostwarden.app.sock");
    }
}

TEST(DataFolder, every_folder_it_makes_is_0700_whatever_the_umask)
{
    // 0000 takes no bits away, so a folder made with too wide a mode would show. 0277 takes the
    // owner's write bit too: 0700 becomes 0500, in which a plain account could not make the next
    // folder, so the mode has to be set right at each level.
    for (mode_t mask : { 0000, 0022, 0277 }) {
        SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
        ward::testing::TempDir root { "hw-umask" };
        // Two levels are missing above the data folder, so the parents made on the way are checked
        // as well.
        auto base = root.path / "missing" / "share";
        auto location = resolve_data_location(base.c_str(), nullptr);
        ASSERT_TRUE(location);
        {
            // The mask covers the preparation alone; the scratch folder was made before it and the
            // modes are read after it.
            UmaskScope scope { mask };
            auto prepared = prepare_data_folder(*location);
            ASSERT_TRUE(prepared) << prepared.error().error.message;
        }
        for (auto const& folder : { root.path / "missing", base, location->data_folder, location->web_data })
            EXPECT_EQ(ward::testing::mode_of(folder), 0700u) << folder;
    }
}

TEST(DataFolder, an_existing_folder_is_used_only_when_others_cannot_change_it)
{
    // Writing is what decides: 0755 lets others read and is accepted, 0770 lets the group write
    // and is refused. For the operator's own link the target's mode counts, so the same kind of
    // link is accepted with a private target and refused with one of mode 0775.
    check_folder_cases({
        { "private", [](fs::path const& folder, fs::path const&) { make_with_mode(folder, 0700); }, nullptr },
        { "readable by others", [](fs::path const& folder, fs::path const&) { make_with_mode(folder, 0755); }, nullptr },
        { "group-writable", [](fs::path const& folder, fs::path const&) { make_with_mode(folder, 0770); }, "can be changed by other users (mode 0770)" },
        { "writable by anyone", [](fs::path const& folder, fs::path const&) { make_with_mode(folder, 0777); }, "can be changed by other users (mode 0777)" },
        { "a file", [](fs::path const& folder, fs::path const&) { ward::testing::write_text(folder, "x"); }, "is not a folder" },
        { "own link to a private folder",
            [](fs::path const& folder, fs::path const& elsewhere) { fs::create_directory_symlink(elsewhere, folder); }, nullptr },
        { "own link to a group-writable folder",
            [](fs::path const& folder, fs::path const& elsewhere) {
                ::chmod(elsewhere.c_str(), 0775);
                fs::create_directory_symlink(elsewhere, folder);
            },
            "(the target of the link" },
        { "dangling link", [](fs::path const& folder, fs::path const& elsewhere) { fs::create_directory_symlink(elsewhere / "gone", folder); },
            "target cannot be reached" },
    });
}

TEST(DataFolder, a_folder_or_link_of_another_user_is_refused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a folder of another user takes root";
    // Root makes everything here, so whatever is not given away belongs to the user running the
    // test.
    check_folder_cases({
        { "another user's folder",
            [](fs::path const& folder, fs::path const&) {
                // The mode is private, so the owner is the one thing left to refuse.
                make_with_mode(folder, 0700);
                ASSERT_EQ(::chown(folder.c_str(), other_user, other_user), 0);
            },
            "belongs to another user (uid 65534)" },
        { "another user's link to a private folder",
            [](fs::path const& folder, fs::path const& elsewhere) {
                fs::create_directory_symlink(elsewhere, folder);
                // lchown changes the link itself; chown would follow it and give away the target,
                // which is the next case.
                ASSERT_EQ(::lchown(folder.c_str(), other_user, other_user), 0);
            },
            "is a symbolic link that belongs to another user (uid 65534)" },
        { "own link to another user's folder",
            [](fs::path const& folder, fs::path const& elsewhere) {
                ASSERT_EQ(::chown(elsewhere.c_str(), other_user, other_user), 0);
                fs::create_directory_symlink(elsewhere, folder);
            },
            "belongs to another user (uid 65534)" },
    });
}

TEST(DataFolder, a_file_is_read_only_through_no_link)
{
    ward::testing::TempDir folder { "hw-read" };
    ward::testing::write_text(folder / "elsewhere", "4242");
    fs::create_symlink(folder / "elsewhere", folder / "port");
    // Read directly, the same file gives its text, so the failure below comes from the link and
    // not from the file.
    EXPECT_EQ(read_own_file(folder / "elsewhere").value_or(""), "4242");
    auto through_link = read_own_file(folder / "port");
    ASSERT_FALSE(through_link);
    // ELOOP is what open reports for a link in the last place of the path under O_NOFOLLOW.
    EXPECT_EQ(through_link.error().code, ELOOP);
}
