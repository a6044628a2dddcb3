// Every command argument that names a file or folder is refused, with the reader's sentence, when it holds a
// control character: a NUL would otherwise cut the path short where the system reads it.

#include "commands/instance_bench.h"

#include <hostwarden/appsettings/app_settings_dto.h>
#include <hostwarden/commands/install_seams.h>
#include <hostwarden/commands/paldefender_seams.h>

namespace hostwarden::commands::testing {
namespace {

using namespace std::string_literals;

TEST(PathArguments, a_path_holding_a_control_character_is_refused_by_every_command_that_takes_one)
{
    InstanceBench bench;
    // The install and plug-in commands take their seams from the state map. Default-built ones are
    // enough here, since the arguments are refused before a seam has work to do.
    bench.state_map->manage(std::make_shared<InstallSeams>());
    bench.state_map->manage(std::make_shared<PalDefenderSeams>());
    auto const alpha = bench.add(bench.spec(1, "alpha"));
    auto const id = alpha.id.text();
    auto const backups = bench.data.path / "backups";
    // The `s` suffix keeps the NUL and what follows; a plain literal would end there and add
    // nothing. Cut at the NUL, this path would name alpha.zip instead of a .txt file.
    std::string const nul_zip = (backups / "alpha.zip").string() + "\0.txt"s;
    // The hex escape ends at "[", so the string holds U+001B followed by "[2Jb", a terminal's
    // clear-screen sequence and a letter.
    std::string const escape_folder = bench.installs.path.string() + "/a\x1b[2Jb";
    // Each row adds the four hex digits of the character it planted.
    std::string const refusal = "invalid value: a path holding the control character U+";

    struct Case {
        char const* command;
        nlohmann::json args;
        std::string expected; // The start of the failure text.
    };
    // The failure names the top-level argument. For instance_create and instance_import that is
    // `req`, although the bad path sits in a field inside it. A newline counts as a control
    // character too, hence 000A for path_reveal.
    std::vector<Case> const cases {
        { "backup_restore", { { "id", id }, { "zipPath", nul_zip } }, "invalid args `zipPath` for command `backup_restore`: " + refusal + "0000" },
        { "paldefender_install_from_zip", { { "id", id }, { "zipPath", nul_zip } },
          "invalid args `zipPath` for command `paldefender_install_from_zip`: " + refusal + "0000" },
        { "migration_preflight", { { "id", id }, { "sourceDir", escape_folder } },
          "invalid args `sourceDir` for command `migration_preflight`: " + refusal + "001B" },
        { "migration_execute", { { "id", id }, { "sourceDir", escape_folder } },
          "invalid args `sourceDir` for command `migration_execute`: " + refusal + "001B" },
        { "path_reveal", { { "path", bench.data.path.string() + "\n/etc" } }, "invalid args `path` for command `path_reveal`: " + refusal + "000A" },
        { "install_root_free_space", { { "root", escape_folder }, { "name", "alpha" } },
          "invalid args `root` for command `install_root_free_space`: " + refusal + "001B" },
        { "coop_saves_discover", { { "requestId", "r1" }, { "root", "/home\0/x"s } },
          "invalid args `root` for command `coop_saves_discover`: " + refusal + "0000" },
        { "instance_create",
          { { "req", { { "name", "beta" }, { "install_root", escape_folder }, { "max_players", 4 }, { "public_lobby", false }, { "ports", nullptr } } } },
          "invalid args `req` for command `instance_create`: " + refusal + "001B" },
        { "instance_import", { { "req", { { "path", bench.installs.path.string() + "/alpha\0x"s } } } },
          "invalid args `req` for command `instance_import`: " + refusal + "0000" },
    };
    for (auto const& c : cases) {
        // Only the start is compared, because the rest of the text depends on where the character
        // stands, and that shifts with the length of the temporary folder's path.
        auto const failure = bench.failure(c.command, c.args);
        EXPECT_TRUE(failure.starts_with(c.expected)) << c.command << ": " << failure;
    }
}

TEST(PathArguments, a_backup_folder_holding_a_control_character_is_refused_by_the_settings_reader)
{
    // The other three fields hold acceptable values, so `backup_root` is the only possible cause
    // of the failure.
    auto settings = nlohmann::json { { "notifications_enabled", true }, { "keep_last", 5 }, { "metrics_retention_days", 30 },
                                     { "backup_root", "/srv/backups\0/x"s } };
    auto read = types::read_app_settings_dto(settings);
    ASSERT_FALSE(read);
    // The position counts bytes from zero: "/srv/backups" fills bytes 0 to 11, so the NUL is byte
    // 12. This reader names the field by its JSON key, without the "invalid args" wording of a
    // command.
    EXPECT_EQ(read.error(),
              "\"backup_root\": invalid value: a path holding the control character U+0000 at byte 12, expected a path without control characters.");
    // The same object passes once the path is repaired, which proves that nothing else in it was
    // refused.
    settings["backup_root"] = "/srv/backups";
    EXPECT_TRUE(types::read_app_settings_dto(settings));
}

} // namespace
} // namespace hostwarden::commands::testing
