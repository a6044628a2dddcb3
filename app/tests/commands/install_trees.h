#pragma once

// Test support for the import and create commands: install trees in which another account could change something
// the server runs or loads, each with the words its refusal must carry, and a private tree that must be accepted.

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <ward/testing/files.h>

namespace hostwarden::commands::testing {

/// A second account for the rows that give files away; only root can chown to it.
inline constexpr uid_t foreign_uid = 65534;

/// The text with its first letter in upper case, as it starts the sentence after a refusal's remedy.
inline std::string sentence_start(std::string text)
{
    if (!text.empty() && text.front() >= 'a' && text.front() <= 'z')
        text.front() = static_cast<char>(text.front() - 'a' + 'A');
    return text;
}

inline std::string foreign_account()
{
    passwd const* entry = ::getpwuid(foreign_uid);
    return entry ? "the account \"" + std::string { entry->pw_name } + "\" (uid " + std::to_string(foreign_uid) + ")" : "uid " + std::to_string(foreign_uid);
}

/// The libraries a server loads, private to the operator: `<library_folder>/libsteam_api.so` and
/// `linux64/steamclient.so`.
inline void lay_out_libraries(std::filesystem::path const& install, std::filesystem::path const& library_folder)
{
    for (auto const& file : { library_folder / "libsteam_api.so", std::filesystem::path { "linux64/steamclient.so" } }) {
        ward::testing::write_text(install / file, "\x7f" "ELF");
        for (auto at = install / file; at != install; at = at.parent_path())
            ASSERT_EQ(::chmod(at.c_str(), std::filesystem::is_directory(at) ? 0755 : 0644), 0) << at;
    }
}

/// A live world folder of the game's own data.
inline constexpr std::string_view saved_world = "Pal/Saved/SaveGames/0/0123456789abcdef0123456789abcdef";

/// Writes `relative` under `install` with every folder on its way 0755 and the file 0644, whatever the umask.
inline void write_private(std::filesystem::path const& install, std::filesystem::path const& relative)
{
    ward::testing::write_text(install / relative, "x");
    for (auto at = install / relative; at != install; at = at.parent_path())
        ASSERT_EQ(::chmod(at.c_str(), std::filesystem::is_directory(at) ? 0755 : 0644), 0) << at;
}

struct ForeignTree {
    std::string_view name;
    bool needs_root;
    /// Spoils the laid-out tree.
    std::function<void(std::filesystem::path const& install)> arrange;
    /// What the refusal must say, in order.
    std::vector<std::string> says;
    /// It holds a world, which a create refuses before it walks the folder.
    bool holds_a_world { false };
};

/// A foreign-owned library and folder, a writable `linux64/`, a 0666 `.so`, a symlinked folder.
inline std::vector<ForeignTree> foreign_trees(std::filesystem::path const& library_folder)
{
    namespace fs = std::filesystem;
    auto const library = (library_folder / "libsteam_api.so").string();
    return {
        { "a foreign-owned library", true,
          [library](fs::path const& at) { ASSERT_EQ(::chown((at / library).c_str(), foreign_uid, foreign_uid), 0); },
          { "give its file \"" + library + "\" to your account", sentence_start(foreign_account()) + " owns it" } },
        { "a foreign-owned folder", true,
          [](fs::path const& at) { ASSERT_EQ(::chown((at / "linux64").c_str(), foreign_uid, foreign_uid), 0); },
          { "give its folder \"linux64\" to your account", sentence_start(foreign_account()) + " owns it" } },
        { "a writable linux64/", false, [](fs::path const& at) { ASSERT_EQ(::chmod((at / "linux64").c_str(), 0777), 0); },
          { "run chmod go-w on its folder \"linux64\"", "Every local account can change it (mode 0777)" } },
        { "a 0666 .so", false, [](fs::path const& at) { ASSERT_EQ(::chmod((at / "linux64/steamclient.so").c_str(), 0666), 0); },
          { "run chmod go-w on its file \"linux64/steamclient.so\"", "Every local account can change it (mode 0666)" } },
        { "a symlinked folder", false,
          [library_folder](fs::path const& at) {
              auto const elsewhere = at.parent_path() / "elsewhere";
              fs::rename(at / library_folder, elsewhere);
              fs::create_directory_symlink(elsewhere, at / library_folder);
          },
          { "put the real folder or file in place of its \"" + library_folder.string() + "\"", "It is a symbolic link" } },
        // The game's own data keeps the modes the game gives its files, but a folder of it another account owns or
        // may write to would let that account change the world and settings the server loads.
        { "a writable Pal/Saved/Config/LinuxServer holding a 0666 INI", false,
          [](fs::path const& at) {
              auto const ini = at / "Pal/Saved/Config/LinuxServer/Engine.ini";
              write_private(at, "Pal/Saved/Config/LinuxServer/Engine.ini");
              ASSERT_EQ(::chmod(ini.c_str(), 0666), 0);
              ASSERT_EQ(::chmod(ini.parent_path().c_str(), 0777), 0);
          },
          { "run chmod go-w on its folder \"Pal/Saved/Config/LinuxServer\"", "Every local account can change it (mode 0777)" } },
        { "a world folder others can write", false,
          [](fs::path const& at) {
              auto const world = at / saved_world;
              write_private(at, std::string { saved_world } + "/Level.sav");
              ASSERT_EQ(::chmod(world.c_str(), 0757), 0);
          },
          { "run chmod go-w on its folder \"" + std::string { saved_world } + "\"", "Every local account can change it (mode 0757)" }, true },
        { "a Pal/Saved its group can write", false,
          [](fs::path const& at) {
              write_private(at, "Pal/Saved/SaveGames/0/.keep");
              ASSERT_EQ(::chmod((at / "Pal/Saved").c_str(), 0775), 0);
          },
          { "run chmod go-w on its folder \"Pal/Saved\"", "can change it (mode 0775)" }, true },
        { "a world folder another account owns", true,
          [](fs::path const& at) {
              auto const world = at / saved_world;
              write_private(at, std::string { saved_world } + "/Level.sav");
              ASSERT_EQ(::chown(world.c_str(), foreign_uid, foreign_uid), 0);
          },
          { "give its folder \"" + std::string { saved_world } + "\" to your account", sentence_start(foreign_account()) + " owns it" }, true },
    };
}

/// The game's own data, settings snapshots and transient files, which may be anything: added to a private tree,
/// they must not stop it being accepted.
inline void add_left_out_entries(std::filesystem::path const& install)
{
    for (auto const* name : { "Pal/Saved/Config/LinuxServer/Engine.ini", "config-backups/2026-01-01T00-00-00.ini", "linux64/steamclient.so.tmp.4242.1" }) {
        ward::testing::write_text(install / name, "x");
        ASSERT_EQ(::chmod((install / name).c_str(), 0666), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown((install / name).c_str(), foreign_uid, foreign_uid), 0);
        }
    }
    std::filesystem::create_symlink("/etc/hostname", install / "Pal/Saved/linked");
    ASSERT_EQ(::chmod((install / "Pal").c_str(), 0755), 0);
}

/// Whether `text` says each of `says`, in order.
inline bool says_in_order(std::string const& text, std::vector<std::string> const& says)
{
    std::size_t at = 0;
    for (auto const& part : says) {
        at = text.find(part, at);
        if (at == std::string::npos)
            return false;
        at += part.size();
    }
    return true;
}

} // namespace hostwarden::commands::testing
