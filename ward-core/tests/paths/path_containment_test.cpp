/*
 * Checks resolve_within_any against real folders and links, because the answer depends on what is
 * on disk and not on the text of a path. The fixture builds the tree anew for each test, and the
 * cases name places in it by relative paths that at turns into full ones. An accepted path has to
 * come back in its canonical form. A refusal is nullopt, whether the path leads outside or does
 * not exist.
 */
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>
#include <ward/core/paths/path_containment.h>

namespace ward::core {
namespace {

namespace fs = std::filesystem;

// A tree with a root, its look-alike siblings and links that lead out of it and into it.
class PathContainment : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir / "games" / "server" / "Pal");
        ward::testing::write_text(m_dir / "games" / "server" / "Pal" / "Level.sav", "world");
        // Shares its first five letters with games, so a plain comparison of text prefixes would
        // take games2/world.sav for a file below games.
        fs::create_directories(m_dir / "games2");
        ward::testing::write_text(m_dir / "games2" / "world.sav", "other");
        fs::create_directories(m_dir / "outside");
        ward::testing::write_text(m_dir / "outside" / "secret.txt", "secret");
        // The two folders differ only in case and have to be separate ones, which needs a file
        // system that distinguishes case.
        fs::create_directories(m_dir / "alpha");
        fs::create_directories(m_dir / "Alpha");
        ward::testing::write_text(m_dir / "Alpha" / "world.sav", "upper");
        fs::create_directory_symlink(m_dir / "outside", m_dir / "games" / "escape");
        fs::create_directory_symlink(m_dir / "games" / "server", m_dir / "games" / "inner");
        // The target games/nothing is never created, so this link cannot be resolved although it
        // lies inside the root.
        fs::create_symlink(m_dir / "games" / "nothing", m_dir / "games" / "dangling");
        fs::create_directory_symlink(m_dir / "games" / "server", m_dir / "outside" / "into_games");
        fs::create_directory_symlink(m_dir / "games", m_dir / "games_link");
    }

    // An empty text stays an empty path. Joined to the temporary folder it would name that folder
    // itself, and as a root that would contain every other path of the tree.
    fs::path at(std::string const& relative) const { return relative.empty() ? fs::path {} : m_dir.path / relative; }

    ward::testing::TempDir m_dir { "containment" };
};

TEST_F(PathContainment, judges_where_a_path_really_leads)
{
    struct Case {
        char const* what;
        std::string path;
        std::vector<std::string> roots;
        std::optional<std::string> inside_as; // The canonical answer, as a path of the tree; none: not inside.
    };
    // Links and '..' steps are judged by where they end. games/inner/Pal/Level.sav passes through
    // a link to games/server and is answered as games/server/Pal/Level.sav, while
    // games/server/../../outside/secret.txt climbs two folders to the top of the tree and ends in
    // outside. With several roots one match is enough: gone does not exist and outside does not
    // contain the path, yet games still accepts it.
    std::vector<Case> const cases {
        { "the root itself", "games", { "games" }, "games" },
        { "a file below the root", "games/server/Pal/Level.sav", { "games" }, "games/server/Pal/Level.sav" },
        { "a '..' step that stays inside", "games/server/../server/Pal", { "games" }, "games/server/Pal" },
        { "a '..' step that leaves", "games/server/../../outside/secret.txt", { "games" }, std::nullopt },
        { "a link inside that points out", "games/escape/secret.txt", { "games" }, std::nullopt },
        { "a link inside that stays inside", "games/inner/Pal/Level.sav", { "games" }, "games/server/Pal/Level.sav" },
        { "a link outside that points in", "outside/into_games/Pal", { "games" }, "games/server/Pal" },
        { "a root given through a link", "games/server", { "games_link" }, "games/server" },
        { "a root given with a trailing separator", "games/server", { "games/" }, "games/server" },
        { "a sibling whose name extends the root's", "games2/world.sav", { "games" }, std::nullopt },
        { "names differing only in case", "Alpha/world.sav", { "alpha" }, std::nullopt },
        { "names differing only in case, the other way", "alpha", { "Alpha" }, std::nullopt },
        { "a missing file whose text starts with the root", "games/server/missing.sav", { "games" }, std::nullopt },
        { "a link to nothing inside the root", "games/dangling", { "games" }, std::nullopt },
        { "an empty path", "", { "games" }, std::nullopt },
        { "no roots", "games/server", {}, std::nullopt },
        { "only roots that do not exist", "games/server", { "gone", "" }, std::nullopt },
        { "a missing root is skipped, not the end", "games/server", { "gone", "outside", "games" }, "games/server" },
    };
    for (auto const& c : cases) {
        std::vector<fs::path> roots;
        for (auto const& root : c.roots)
            roots.push_back(at(root));
        auto answer = resolve_within_any(at(c.path), roots);
        // The expected path is made canonical too, since the temporary folder may itself be
        // reached through a link.
        if (c.inside_as)
            EXPECT_EQ(answer, fs::canonical(at(*c.inside_as))) << c.what;
        else
            EXPECT_EQ(answer, std::nullopt) << c.what;
    }
}

} // namespace
} // namespace ward::core
