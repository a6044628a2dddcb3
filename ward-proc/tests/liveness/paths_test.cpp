/*
 * Covers the path rules behind matching a server image to an install folder. The first two tests
 * work on the text of paths alone, which need not exist. The last one uses real folders and a
 * symbolic link, where both sides are resolved before they are compared.
 */
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <ward/proc/liveness/paths.h>

namespace ward::proc {
namespace {

TEST(Paths, server_image_names)
{
    struct Case {
        char const* path;
        bool server;
    };
    // The last component alone is judged, so the palserver folder above bash does not count.
    // PALSERVER.sh shows that letter case is ignored here, unlike in the containment checks.
    for (auto [path, server] : std::vector<Case> {
             { "/srv/pal/Pal/Binaries/Linux/PalServer-Linux-Shipping", true },
             { "PALSERVER.sh", true },
             { "/srv/palserver/bin/bash", false },
             { "", false },
             { "/usr/bin/sleep", false },
         })
        EXPECT_EQ(is_server_image_name(path), server) << path;
}

TEST(Paths, normal_forms_and_containment_are_byte_exact)
{
    EXPECT_EQ(normalise_for_compare("/a/./b/"), "/a/b");
    // ".." is refused rather than folded away, since behind a symbolic link the text a/.. need not
    // lead back to where it started.
    EXPECT_EQ(normalise_for_compare("/a/../b"), std::nullopt);
    EXPECT_EQ(normalise_for_compare(""), std::nullopt);
    EXPECT_TRUE(is_strictly_inside("/games/server/Pal/x", "/games/server"));
    EXPECT_FALSE(is_strictly_inside("/games/server", "/games/server")) << "a folder is not inside itself";
    // server2 begins with the text "server", so a bare prefix comparison would accept it; the
    // match has to end at a component boundary.
    EXPECT_FALSE(is_strictly_inside("/games/server2/x", "/games/server"));
    EXPECT_FALSE(is_strictly_inside("/Games/Server/x", "/games/server")) << "Linux paths are case-sensitive";
    EXPECT_FALSE(is_strictly_inside("/games/server/../other/x", "/games/server"));
    EXPECT_TRUE(is_strictly_inside("/x", "/"));
}

TEST(Paths, canonical_containment_follows_links)
{
    ward::testing::TempDir dir { "paths" };
    std::filesystem::create_directories(dir.path / "real" / "bin");
    ward::testing::write_text(dir.path / "real" / "bin" / "PalServer", "");
    std::filesystem::create_directory_symlink(dir.path / "real", dir.path / "link");
    auto root = image_inside_install_dir(dir.path / "link" / "bin" / "PalServer", dir.path / "real");
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, std::filesystem::canonical(dir.path / "real"));
    // The folder would resolve to real/bin, which does hold the image. The ".." in the claimed
    // path is enough to refuse it.
    EXPECT_FALSE(image_inside_install_dir(dir.path / "real" / "bin" / "PalServer", dir.path / "real" / "bin" / ".." / "bin"));
    EXPECT_FALSE(canonicalize_strict(dir.path / "missing"));
}

} // namespace
} // namespace ward::proc
