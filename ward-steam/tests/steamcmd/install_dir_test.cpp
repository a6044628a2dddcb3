/*
 * Checks the two guards on a server's install folder: the path must have a form that can be handed
 * to SteamCMD, and it must not overlap SteamCMD's own folder. The first is tested on plain
 * strings, the second on real folders, because links have to be resolved before paths can be
 * compared.
 */
#include <ward/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <ward/steam/install_dir.h>

using namespace ward::steam;
using ward::testing::TempDir;
namespace fs = std::filesystem;

TEST(InstallDir, refusals_before_steamcmd_runs)
{
    EXPECT_EQ(validate_install_dir("/srv/pal server").value(), "/srv/pal server");
    struct Case {
        fs::path path;
        std::string start;
    };
    // Only the start of each message is compared. The path with the invalid byte is shown with a
    // replacement character and without quotes.
    Case const cases[] {
        { "servers/pal", "the install folder must be a full path, but Hostwarden was given \"servers/pal\"." },
        { "//server/share/pal", "the install folder \"//server/share/pal\" is a network or extended-length path." },
        { "/srv/../etc/pal", "the install folder \"/srv/../etc/pal\" contains \"..\"." },
        { "/srv/\xff/pal", "the install folder /srv/\xEF\xBF\xBD/pal cannot be passed to SteamCMD because its name is not valid text." },
    };
    for (auto const& c : cases) {
        auto result = validate_install_dir(c.path);
        ASSERT_FALSE(result.has_value()) << c.path;
        EXPECT_EQ(result.error().kind, SteamError::Kind::Steam);
        EXPECT_TRUE(result.error().message.starts_with(c.start)) << result.error().message;
    }
}

TEST(InstallDir, install_and_steamcmd_folders_must_not_nest)
{
    TempDir data;
    auto steamcmd = data.path / "steamcmd";
    fs::create_directories(steamcmd);
    fs::create_directory_symlink(steamcmd, data.path / "alias");
    EXPECT_TRUE(check_not_nested(data.path / "servers" / "one", steamcmd).has_value());
    // The name merely begins with "steamcmd", so the comparison must go by whole path components,
    // not by text prefix.
    EXPECT_TRUE(check_not_nested(data.path / "steamcmd-servers", steamcmd).has_value());
    // The same folder, one inside it, one containing it, and one that reaches it through a link
    // with a tail that does not exist yet.
    for (auto const& install : { steamcmd, steamcmd / "inner", data.path, data.path / "alias" / "x" / "y" }) {
        auto result = check_not_nested(install, steamcmd);
        ASSERT_FALSE(result.has_value()) << install;
        EXPECT_EQ(result.error().message, "the server install folder " + install.string() + " and SteamCMD folder " + steamcmd.string()
            + " must be separate, non-nested folders; either folder replacing the other would destroy a live install");
    }
    // A trailing slash is dropped, so both spellings of a folder give the same key.
    EXPECT_EQ(layout_key("/a/b/"), "/a/b");
    // Links are resolved in the part that exists, and the missing rest is appended unchanged.
    EXPECT_EQ(resolve_install_layout(data.path / "alias" / "new" / "deeper").value(), fs::canonical(steamcmd) / "new" / "deeper");
}
