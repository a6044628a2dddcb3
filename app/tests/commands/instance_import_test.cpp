#include "commands/instance_command_bench.h"
#include "commands/install_trees.h"
#include "ini/file_ops.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>
#include <hostwarden/error/cmd_err.h>
#include <ward/core/profile/instance_files.h>
#include <ward/testing/files.h>

namespace instance_import_test {

using hostwarden::commands::testing::InstanceCommandBench;
namespace fs = std::filesystem;

constexpr std::string_view shipped_defaults = "[/Script/Pal.PalGameWorldSettings]\n"
                                              "OptionSettings=(Difficulty=None,ServerName=\"Default Palworld Server\",AdminPassword=\"\","
                                              "PublicPort=8211,QueryPort=27015,RESTAPIEnabled=False,RESTAPIPort=8212,ServerPlayerMaxNum=32)\n";
constexpr ward::core::PortAssignment alpha_ports { .game = 8211, .query = 27015, .rest = 8212 };

// An installed server beside a managed instance "alpha" on the first ports; its settings file only when given.
struct ImportBench {
    InstanceCommandBench bench;
    fs::path install { bench.roots / "palworld" };
    ward::core::InstanceId other {};

    explicit ImportBench(std::optional<std::string_view> options)
    {
        bench.add_existing("alpha", alpha_ports, bench.roots / "alpha");
        ward::testing::write_text(install / "PalServer.sh", "#!/bin/sh\n");
        ward::testing::write_text(install / "DefaultPalWorldSettings.ini", shipped_defaults);
        if (options)
            ward::testing::write_text(ward::core::settings_ini_path(install), fmt::format("[/Script/Pal.PalGameWorldSettings]\nOptionSettings=({})\n", *options));
    }
    nlohmann::json request(nlohmann::json extra = nlohmann::json::object())
    {
        nlohmann::json req { { "path", install.string() } };
        if (extra.is_object())
            req.update(extra);
        return { { "req", req } };
    }
};

// The failure text of an import refused with this sentence, as the window shows it.
std::string refused(std::string const& sentence) { return "instance_import failed: invalid spec: " + hostwarden::error::clean_user_error_text(sentence); }

TEST(InstanceImport, what_an_install_says_about_itself_is_kept_forced_or_refused)
{
    struct Case {
        std::string_view name;
        std::optional<std::string_view> options;
        nlohmann::json extra;
        std::function<void(ImportBench&)> before;
        std::function<void(ImportBench&, hostwarden::commands::Answer const&)> check;
    };
    auto ok = [](hostwarden::commands::Answer const& answer) {
        EXPECT_TRUE(answer.ok) << answer.json;
        return answer.ok ? nlohmann::json::parse(answer.json) : nlohmann::json::object();
    };
    auto text = [](hostwarden::commands::Answer const& answer) {
        EXPECT_FALSE(answer.ok) << answer.json;
        return answer.ok ? std::string {} : nlohmann::json::parse(answer.json).get<std::string>();
    };
    std::string const no_manifest = "no Steam app manifest found for this install; unknown buildid — updates will reinstall";
    Case const cases[] {
        { "no settings file: the shipped defaults, fresh ports, a generated password", std::nullopt, {}, {},
          [&](ImportBench& b, auto const& answer) {
              auto report = ok(answer);
              EXPECT_EQ(report.at("warnings"),
                        nlohmann::json::array({ fmt::format("no PalWorldSettings.ini found at {}; imported as a fresh install with default settings",
                                                            ward::core::settings_ini_path(b.install).string()),
                                                no_manifest }));
              EXPECT_EQ(report.at("adopted_settings"), 0);
              EXPECT_EQ(report.at("spec").at("max_players"), 32);
              EXPECT_EQ(report.at("spec").at("ports"), nlohmann::json({ { "game", 8213 }, { "query", 27016 }, { "rest", 8214 } }));
              EXPECT_EQ(report.at("forced_keys"), nlohmann::json::array({ "RESTAPIEnabled", "RESTAPIPort", "PublicPort", "AdminPassword" }));
              EXPECT_EQ(report.at("buildid"), nullptr);
              EXPECT_TRUE(fs::is_regular_file(ward::core::settings_ini_path(b.install))) << "the defaults with the forced keys are written";
          } },
        { "a game port of a managed instance is reallocated", "PublicPort=8211,RESTAPIPort=9300,AdminPassword=\"pw\"", {}, {},
          [&](ImportBench&, auto const& answer) {
              auto report = ok(answer);
              EXPECT_EQ(report.at("warnings").at(0), "game port 8211 collides with another managed instance; reallocated to 8213");
              EXPECT_EQ(report.at("spec").at("ports").at("game"), 8213);
              EXPECT_EQ(report.at("forced_keys"), nlohmann::json::array({ "RESTAPIEnabled", "PublicPort" }));
          } },
        { "REST already on at the kept port is not forced", "RESTAPIEnabled=True,RESTAPIPort=9300,PublicPort=9301,AdminPassword=\"pw\"", {}, {},
          [&](ImportBench&, auto const& answer) {
              auto report = ok(answer);
              EXPECT_EQ(report.at("forced_keys"), nlohmann::json::array());
              EXPECT_EQ(report.at("adopted_settings"), 4);
              EXPECT_EQ(report.at("warnings"), nlohmann::json::array({ no_manifest }));
          } },
        { "64 players are taken and refused by the definition check", "ServerPlayerMaxNum=64", {}, {},
          [&](ImportBench&, auto const& answer) { EXPECT_TRUE(text(answer).starts_with("instance_import failed: invalid spec: ")); } },
        { "-1 players give 32", "ServerPlayerMaxNum=-1", {}, {},
          [&](ImportBench&, auto const& answer) { EXPECT_EQ(ok(answer).at("spec").at("max_players"), 32); } },
        { "an empty ServerName is taken and refused", "ServerName=\"\"", {}, {},
          [&](ImportBench&, auto const& answer) { EXPECT_TRUE(text(answer).starts_with("instance_import failed: invalid spec: ")); } },
        { "the request's name wins over the ServerName", "ServerName=\"\"", { { "name", "Given" } }, {},
          [&](ImportBench&, auto const& answer) { EXPECT_EQ(ok(answer).at("spec").at("name"), "Given"); } },
        { "a server running from the folder", std::nullopt, {}, [](ImportBench& b) { b.bench.processes->find_answers.push(std::optional<std::uint32_t> { 4242 }); },
          [&](ImportBench& b, auto const& answer) {
              EXPECT_EQ(text(answer), refused(fmt::format("import refused: PalServer process 4242 is already running from {}. Stop it before importing "
                                                          "this install; nothing was changed.",
                                                          b.install.string())));
          } },
        { "a folder already managed", std::nullopt, {}, [](ImportBench& b) { b.other = b.bench.add_existing("beta", { .game = 9400, .query = 9401, .rest = 9402 }, b.install); },
          [&](ImportBench& b, auto const& answer) {
              EXPECT_EQ(text(answer), refused(fmt::format("{} is already managed as instance beta ({})", b.install.string(), b.other.text())));
          } },
        { "no Linux server program", std::nullopt, {}, [](ImportBench& b) { fs::remove(b.install / "PalServer.sh"); },
          [&](ImportBench& b, auto const& answer) {
              EXPECT_EQ(text(answer), refused(fmt::format("PalServer.sh not found in {} — this does not look like a PalServer install", b.install.string())));
          } },
        { "a readable manifest gives the build id", std::nullopt, {},
          [](ImportBench& b) { b.bench.steam->answers.installed_buildid.push(std::optional<std::uint64_t> { 18446744073709551615u }); },
          [&](ImportBench&, auto const& answer) {
              auto report = ok(answer);
              EXPECT_EQ(report.at("buildid"), 18446744073709551615.0);
              EXPECT_EQ(report.at("warnings").size(), 1u) << "only the missing settings file";
          } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ImportBench b { c.options };
        if (c.before)
            c.before(b);
        auto const before = b.bench.registered();
        auto answer = b.bench.call("instance_import", b.request(c.extra));
        c.check(b, answer);
        EXPECT_EQ(b.bench.registered(), before + (answer.ok ? 1 : 0));
        if (answer.ok) {
            EXPECT_EQ(nlohmann::json::parse(answer.json).at("spec").at("install_dir"), b.install.string());
        }
    }
}

// The settings file is written after the profile; when that write fails the profile goes again, so nothing is
// registered or stored.
TEST(InstanceImport, a_failed_settings_write_leaves_no_profile)
{
    ImportBench b { "PublicPort=9301,AdminPassword=\"pw\"" };
    auto& ops = ward::core::ini::settings_file_ops();
    auto const saved = ops;
    ops.rename = [](char const*, char const*) {
        errno = EIO;
        return -1;
    };
    auto answer = b.bench.call("instance_import", b.request());
    ops = saved;
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(nlohmann::json::parse(answer.json).get<std::string>().starts_with("instance_import failed: ")) << answer.json;
    EXPECT_TRUE(b.bench.profiles().empty());
    EXPECT_EQ(b.bench.registered(), 1u) << "only alpha";
}

// Another account that can change the adopted folder, a folder above it or the server program could make the
// operator run its code: the import is refused with a sentence before anything is written.
enum class Needs { Nothing, Root };

constexpr uid_t other_account = 65534;

void run_refusals(Needs run)
{
    struct Case {
        std::string_view name;
        Needs needs;
        // Changes the bench and answers the path and the refusal the sentence names.
        std::function<std::pair<fs::path, std::string>(ImportBench&)> arrange;
    };
    auto const open_folder = [](fs::path const& at, std::string_view can = "modify or replace the folder") {
        return std::pair { at, fmt::format("Hostwarden will not import the server at or under \"{}\" because every local account can {}. Make it private "
                                           "to your account, then import it again.",
                                           at.string(), can) };
    };
    auto const foreign = [](fs::path const& at, std::string_view what) {
        return std::pair { at, fmt::format("Hostwarden will not import the server at or under \"{}\" because {} owns the {} and can rewrite its "
                                           "permissions. Move the install into a folder your account owns, then import it again.",
                                           at.string(), hostwarden::commands::testing::foreign_account(), what) };
    };
    // Something inside the install, named relative to it: its problem, and whether the remedy is a chmod or a chown.
    enum class Remedy { Chmod, Chown };
    auto const inside = [](ImportBench& b, std::string_view relative, std::string const& who, Remedy remedy) {
        bool const folder = fs::is_directory(b.install / relative);
        auto const thing = fmt::format("its {} \"{}\"", folder ? "folder" : "file", relative);
        auto const fix = remedy == Remedy::Chmod ? "run chmod go-w on " + thing : "give " + thing + " to your account";
        auto const why = remedy == Remedy::Chmod ? " can change it (mode 0777)" : " owns it";
        return std::pair { b.install / relative,
                           fmt::format("Hostwarden will not import \"{}\": {}, then import again. {}{}, and the server would run or load {} as your account.",
                                       b.install.string(), fix, hostwarden::commands::testing::sentence_start(who), why, folder ? "its files" : "it") };
    };
    Case const cases[] {
        { "the folder is open to every account", Needs::Nothing,
          [&](ImportBench& b) {
              fs::permissions(b.install, fs::perms::all);
              return open_folder(b.install);
          } },
        { "a folder above it is open to every account", Needs::Nothing,
          [&](ImportBench& b) {
              fs::permissions(b.bench.roots.path, fs::perms::all);
              return open_folder(b.bench.roots.path, "replace its child folders");
          } },
        { "the launcher can be rewritten by every account", Needs::Nothing,
          [&](ImportBench& b) {
              fs::permissions(b.install / "PalServer.sh", fs::perms::all);
              return inside(b, "PalServer.sh", "every local account", Remedy::Chmod);
          } },
        { "another account owns the folder", Needs::Root,
          [&](ImportBench& b) {
              EXPECT_EQ(::chown(b.install.c_str(), other_account, other_account), 0);
              return foreign(b.install, "folder");
          } },
        { "another account owns the folder of the server program", Needs::Root,
          [&](ImportBench& b) {
              auto const shipping = b.install / "Pal/Binaries/Linux/PalServer-Linux-Shipping";
              ward::testing::write_text(shipping, "#!/bin/sh\n");
              EXPECT_EQ(::chown(shipping.parent_path().c_str(), other_account, other_account), 0);
              return inside(b, "Pal/Binaries/Linux", hostwarden::commands::testing::foreign_account(), Remedy::Chown);
          } },
        { "another account owns the server program", Needs::Root,
          [&](ImportBench& b) {
              auto const shipping = b.install / "Pal/Binaries/Linux/PalServer-Linux-Shipping";
              ward::testing::write_text(shipping, "#!/bin/sh\n");
              EXPECT_EQ(::chown(shipping.c_str(), other_account, other_account), 0);
              return inside(b, "Pal/Binaries/Linux/PalServer-Linux-Shipping", hostwarden::commands::testing::foreign_account(), Remedy::Chown);
          } },
    };
    for (auto const& c : cases) {
        if (c.needs != run)
            continue;
        SCOPED_TRACE(c.name);
        ImportBench b { std::nullopt };
        auto const profiles = b.bench.profiles();
        auto [at, sentence] = c.arrange(b);
        auto answer = b.bench.call("instance_import", b.request());
        fs::permissions(b.bench.roots.path, fs::perms::owner_all);
        ASSERT_FALSE(answer.ok) << answer.json;
        EXPECT_EQ(nlohmann::json::parse(answer.json).get<std::string>(), "instance_import failed: " + hostwarden::error::clean_user_error_text(sentence));
        EXPECT_EQ(b.bench.registered(), 1u) << "only alpha";
        EXPECT_EQ(b.bench.profiles(), profiles) << "no profile was written";
        EXPECT_FALSE(fs::exists(ward::core::settings_ini_path(b.install))) << "no settings file was written";
    }
}

TEST(InstanceImport, an_install_open_to_other_accounts_is_refused_and_nothing_is_written) { run_refusals(Needs::Nothing); }

TEST(InstanceImport, an_install_another_account_owns_is_refused_and_nothing_is_written)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another account needs root";
    run_refusals(Needs::Root);
}

// A private install whose folders lie under a sticky shared folder is adopted: the sticky bit keeps others from
// replacing what they do not own.
TEST(InstanceImport, a_private_install_under_a_sticky_shared_folder_is_adopted)
{
    ImportBench b { std::nullopt };
    fs::permissions(b.bench.roots.path, fs::perms::all | fs::perms::sticky_bit);
    auto answer = b.bench.call("instance_import", b.request());
    fs::permissions(b.bench.roots.path, fs::perms::owner_all);
    EXPECT_TRUE(answer.ok) << answer.json;
}

// Everything the server runs or loads is walked, not only its programs: each spoiled tree is refused by the path
// inside the install before anything is written.
void run_foreign_trees(bool rows_needing_root)
{
    namespace testing = hostwarden::commands::testing;
    fs::path const libraries = "Pal/Binaries/Linux";
    for (auto const& tree : testing::foreign_trees(libraries)) {
        if (tree.needs_root != rows_needing_root)
            continue;
        SCOPED_TRACE(tree.name);
        ImportBench b { std::nullopt };
        testing::lay_out_libraries(b.install, libraries);
        tree.arrange(b.install);
        auto answer = b.bench.call("instance_import", b.request());
        ASSERT_FALSE(answer.ok) << answer.json;
        auto const text = nlohmann::json::parse(answer.json).get<std::string>();
        EXPECT_TRUE(text.starts_with("instance_import failed: Hostwarden will not import \".../palworld\": ")) << text;
        EXPECT_TRUE(testing::says_in_order(text, tree.says)) << text;
        EXPECT_EQ(b.bench.registered(), 1u) << "only alpha";
        EXPECT_TRUE(b.bench.profiles().empty()) << "no profile was written";
        EXPECT_FALSE(fs::exists(ward::core::settings_ini_path(b.install))) << "no settings file was written";
    }
}

TEST(InstanceImport, an_install_with_a_file_open_to_others_or_a_link_is_refused_by_name) { run_foreign_trees(false); }

TEST(InstanceImport, an_install_with_a_file_another_account_owns_is_refused_by_name)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another account needs root";
    run_foreign_trees(true);
}

// The window cuts a failure at 240 characters: a file deep inside an install costs the explanation, never the
// remedy the operator must act on.
TEST(InstanceImport, a_refusal_of_a_file_deep_inside_the_install_keeps_its_remedy_whole_in_the_window)
{
    ImportBench b { std::nullopt };
    std::string const deep = "Pal/Content/Paks/LogicMods/SomeVeryLongModFolderName/Binaries/Linux/libSomeVeryLongModLibraryName.so";
    ward::testing::write_text(b.install / deep, "so");
    fs::permissions(b.install / deep, fs::perms::all);
    auto answer = b.bench.call("instance_import", b.request());
    ASSERT_FALSE(answer.ok) << answer.json;
    auto const text = nlohmann::json::parse(answer.json).get<std::string>();
    EXPECT_TRUE(text.starts_with(fmt::format("instance_import failed: Hostwarden will not import \".../palworld\": run chmod go-w on its file \"{}\", "
                                             "then import again.",
                                             deep)))
        << text;
    EXPECT_TRUE(text.ends_with(hostwarden::error::truncation_marker)) << "the explanation after the remedy is what was cut: " << text;
    EXPECT_TRUE(b.bench.profiles().empty());
}

// A private full tree is adopted whatever the game's own data, the settings snapshots and the transient files hold.
TEST(InstanceImport, a_private_install_is_adopted_whatever_its_saved_data_holds)
{
    ImportBench b { std::nullopt };
    hostwarden::commands::testing::lay_out_libraries(b.install, "Pal/Binaries/Linux");
    hostwarden::commands::testing::add_left_out_entries(b.install);
    auto answer = b.bench.call("instance_import", b.request());
    EXPECT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(b.bench.registered(), 2u);
}

} // namespace instance_import_test
