/*
 * Checks how a new or imported instance gets its slug, ports, folder, password and settings, first
 * rule by rule and then through whole creates. The rule tests call the functions directly with
 * sets of taken names and ports or with temporary folders. The later tests run create and import
 * coroutines on a bench with a manager, a data folder and a fake Steam, where the same rules work
 * together against the registered instances. Taken ports matter most to the order of calls, since
 * each port handed out must be recorded before the next is chosen.
 */
#include "manager/creation_bench.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>
#include <ward/core/profile/instance_files.h>
#include <ward/core/profile/store.h>
#include <ward/instance/manager/create.h>
#include <ward/instance/manager/create_instance.h>
#include <ward/instance/manager/import_instance.h>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace ward::instance::create_tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::CreationBench;
using testing::first_ports;

// Letters are lowered, each run of other characters becomes one dash, and dashes at the ends go.
// The result is cut at 32 bytes, and a name with nothing left falls back to a fixed word. Names
// such as CON are reserved device names on Windows and get a suffix, while lpt10 is not reserved,
// as only a single digit makes it so.
TEST(Slug, names_become_slugs)
{
    struct Case {
        std::string_view name;
        std::string_view slug;
    };
    Case const cases[] {
        { "My Server #1", "my-server-1" },
        { "---", "instance" },
        { "", "instance" },
        { "CON", "con-server" },
        { "lpt9", "lpt9-server" },
        { "lpt10", "lpt10" },
        { "  Leading and trailing  ", "leading-and-trailing" },
        { "Wölfe über Äcker", "w-lfe-ber-cker" }, // Every byte of a non-ASCII character separates.
        { "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" },
        { "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa bbbbbbbb", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" }, // The cut leaves a dash.
    };
    for (auto const& c : cases)
        EXPECT_EQ(slugify(c.name), c.slug) << "name: " << c.name;
}

// The suffix has to fit within the 32 bytes, so the base gives way. For 32 times a, the suffix -2
// leaves room for 30.
TEST(Slug, a_taken_slug_gets_the_first_free_numbered_variant_within_32_bytes)
{
    std::string const full(32, 'a');
    // Cut to 30 bytes this slug ends in its own dash, which must go before the suffix is added.
    // The result is 29 times b and -2, not a double dash.
    std::string const dash_at_cut = std::string(29, 'b') + "-cd";
    struct Case {
        std::string slug;
        TakenSlugs taken;
        std::string expected;
    };
    Case const cases[] {
        { "my-server", {}, "my-server" },
        { "my-server", { "my-server" }, "my-server-2" },
        { "my-server", { "my-server", "my-server-2", "my-server-3" }, "my-server-4" },
        { full, { full }, std::string(30, 'a') + "-2" },
        { dash_at_cut, { dash_at_cut }, std::string(29, 'b') + "-2" },
    };
    for (auto const& c : cases) {
        auto slug = unique_slug(c.slug, c.taken);
        ASSERT_TRUE(slug) << c.slug << ": " << slug.error().text();
        EXPECT_EQ(*slug, c.expected) << c.slug;
        EXPECT_LE(slug->size(), 32u);
    }

    // From the tenth variant on the suffix is longer, and the base is cut shorter to make room.
    TakenSlugs taken { full };
    // With the bare slug and the variants 2 to 9 taken, the next is -10, three bytes long, so the
    // base shrinks from 30 to 29.
    for (int n = 2; n <= 9; ++n)
        taken.insert(std::string(30, 'a') + "-" + std::to_string(n));
    EXPECT_EQ(unique_slug(full, taken).value(), std::string(29, 'a') + "-10");
}

// The search for a variant has an end. The bare slug and the numbers 2 to 9999 make 9999 names,
// which is the count in the message, and after them the call must fail instead of going on.
TEST(Slug, every_variant_taken_is_refused)
{
    TakenSlugs taken { "alpha" };
    for (int n = 2; n <= 9999; ++n)
        taken.insert("alpha-" + std::to_string(n));
    auto slug = unique_slug("alpha", taken);
    ASSERT_FALSE(slug);
    EXPECT_EQ(slug.error().text(), "invalid spec: cannot derive a unique slug from alpha: 9999 variants are all taken");
}

// Builds registry entries with only the fields that the port rules read. A newly minted id for
// each keeps two entries from landing on the same map key.
std::map<core::InstanceId, InstanceEntry> entries_with(std::vector<std::pair<std::string, core::PortAssignment>> const& instances)
{
    std::map<core::InstanceId, InstanceEntry> entries;
    for (auto const& [slug, ports] : instances) {
        InstanceEntry entry;
        entry.spec.id = core::InstanceId::mint();
        entry.spec.slug = slug;
        entry.spec.ports = ports;
        entries.emplace(entry.spec.id, entry);
    }
    return entries;
}

// With 8211, 27015 and 8212 in use, the game port moves to 8213 and the query port to 27016. The
// REST port then has to pass 8213 as well, although no other instance holds it, and ends at 8214.
TEST(PortAllocation, an_empty_machine_and_a_second_instance_get_the_default_triples)
{
    EXPECT_EQ(allocate_ports({}).value(), first_ports);
    auto const second = allocate_ports(collect_used_ports(entries_with({ { "alpha", first_ports } })));
    EXPECT_EQ(second.value(), (core::PortAssignment { .game = 8213, .query = 27016, .rest = 8214 }))
        << "the REST port skips the game port just handed out";

    // Only 8211 is taken here, so the game port moves onto 8212, the usual REST port, and pushes
    // REST on to 8213.
    TakenPorts taken { 8211 };
    EXPECT_EQ(allocate_ports(taken).value(), (core::PortAssignment { .game = 8212, .query = 27015, .rest = 8213 }));
    EXPECT_EQ(taken, TakenPorts { 8211 }) << "allocation works on a copy";
}

// The first call takes 65535 and records it, which leaves the second with nothing. It has to stop
// there with an error, as a 16-bit port number would wrap round to 0.
TEST(PortAllocation, next_free_port_records_what_it_hands_out_and_refuses_past_the_last_port)
{
    TakenPorts taken { 65534 };
    EXPECT_EQ(next_free_port(65534, taken).value(), 65535);
    EXPECT_TRUE(taken.contains(65535));
    auto none = next_free_port(65534, taken);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "invalid spec: no free port left at or above 65534");
}

// A missing value and one outside the port range are replaced without a word, since there was no
// usable port to lose. Only a valid port that is already taken earns a warning, because the user's
// own choice is being changed.
TEST(PortAllocation, a_port_from_a_settings_file_is_kept_when_free_and_replaced_otherwise)
{
    struct Case {
        // The value is wider than a port so that numbers such as -5 and 70000 arrive as written
        // and can be rejected, where a 16-bit type would turn them into other ports.
        std::optional<std::int64_t> value;
        std::uint16_t expected;
        std::optional<std::string> warning;
    };
    Case const cases[] {
        { std::nullopt, 8213, std::nullopt },
        { 0, 8213, std::nullopt },
        { -5, 8213, std::nullopt },
        { 70000, 8213, std::nullopt },
        { 9100, 9100, std::nullopt },
        { 8211, 8213, "game port 8211 collides with another managed instance; reallocated to 8213" },
    };
    for (auto const& c : cases) {
        // The set is made anew for each row because adopt_port adds the port it settles on, and a
        // leftover 8213 would shift the next row's result.
        TakenPorts taken { 8211, 8212 };
        std::vector<std::string> warnings;
        auto port = adopt_port(c.value, taken, 8211, "game", warnings);
        ASSERT_TRUE(port);
        EXPECT_EQ(*port, c.expected) << c.value.value_or(-1);
        EXPECT_TRUE(taken.contains(c.expected)) << "recorded as taken";
        EXPECT_EQ(warnings, c.warning ? std::vector { *c.warning } : std::vector<std::string> {}) << c.value.value_or(-1);
    }
}

// The first row breaks two rules, a zero port and two equal ports, and the zero must be reported.
// Clashes within the triple come next, then clashes with other instances, where the role does not
// matter: a query port may not equal another instance's REST port.
TEST(PortAllocation, requested_ports_are_checked_in_order)
{
    auto const entries = entries_with({ { "alpha", first_ports } });
    struct Case {
        core::PortAssignment ports;
        std::string_view error;
    };
    Case const cases[] {
        { { .game = 9000, .query = 0, .rest = 0 },
            "query port 0 is not a port: an instance created with it would be launched against port 0 and never be reachable; ports start at 1" },
        { { .game = 9000, .query = 9001, .rest = 9001 }, "the query and rest ports are both 9001; one instance cannot bind the same port twice" },
        { { .game = 9000, .query = 9001, .rest = 9000 }, "the game and rest ports are both 9000; one instance cannot bind the same port twice" },
        { { .game = 9000, .query = 8212, .rest = 9002 },
            "query port 8212 is already the rest port of instance alpha; the two could never run at the same time. Leave `ports` unset to have a free triple allocated." },
        { { .game = 9000, .query = 9001, .rest = 9002 }, "" },
    };
    for (auto const& c : cases) {
        auto checked = validate_instance_ports(c.ports, entries);
        EXPECT_EQ(checked ? std::string {} : checked.error().message(), c.error);
    }
}

// Only the form of the path is judged here. The scenario creates none of these folders, and the
// accepted ones pass all the same.
TEST(InstallFolder, a_relative_path_is_refused_and_an_absolute_one_accepted)
{
    auto refused = validate_install_folder("servers/palworld");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
        "invalid spec: The install folder needs to be a full path on an existing drive. \"servers/palworld\" is a relative path, so there is no way "
        "to tell which drive the server would end up on.");
    EXPECT_TRUE(validate_install_folder("/srv/hostwarden/servers"));
    EXPECT_TRUE(validate_install_folder("/")) << "Linux has no drive roots to refuse";
}

// Each row lays out files and names the evidence the refusal must quote. A steamapps folder alone
// is no evidence, as the manifest must have the .acf ending. A Pal/Binaries folder is enough by
// itself, but a known executable inside it is quoted by its full path.
TEST(InstallFolder, a_folder_that_already_holds_a_server_is_refused_with_what_was_found)
{
    struct Case {
        std::vector<std::string_view> files;
        std::string_view found; // Empty: accepted.
    };
    Case const cases[] {
        { {}, "" },
        { { "steamapps/libraryfolders.vdf", "steamapps/appmanifest_2394010.txt" }, "" },
        { { "Pal/Saved/SaveGames/0/ABCD/Level.sav" }, "a saved world (Pal/Saved/SaveGames)" },
        { { "steamapps/appmanifest_2394010.acf" }, "a Steam install (appmanifest_2394010.acf)" },
        { { "PalServer.sh" }, "a Palworld server executable (PalServer.sh)" },
        { { "PalServer.exe" }, "a Palworld server executable (PalServer.exe)" },
        { { "Pal/Binaries/Linux/PalServer-Linux-Shipping" }, "a Palworld server executable (Pal/Binaries/Linux/PalServer-Linux-Shipping)" },
        { { "Pal/Binaries/Win64/readme.txt" }, "a Palworld server executable (Pal/Binaries)" },
    };
    for (auto const& c : cases) {
        ward::testing::TempDir folder { "inspect" };
        for (auto const file : c.files)
            ward::testing::write_text(folder.path / file, "x");
        auto inspected = inspect_install_folder(folder.path);
        if (c.found.empty()) {
            EXPECT_TRUE(inspected) << inspected.error().text();
            continue;
        }
        ASSERT_FALSE(inspected) << c.found;
        EXPECT_EQ(inspected.error().message(),
            fmt::format("There is already a Palworld server in {} — Hostwarden will not build a new one on top of it, because the two would share "
                        "one world save and overwrite each other's settings. To take over the server that is already there, use Import instead. "
                        "To start a genuinely fresh one, pick a different server name or a different install folder. (found {})",
                folder.path.string(), c.found));
    }
    EXPECT_TRUE(inspect_install_folder(fs::path { "/nonexistent-hostwarden-folder/alpha" })) << "a folder still to be made is empty";
}

// Separates a path that is not there from one that cannot be examined. Taking the second for the
// first would let an install go ahead over a folder whose contents are unknown.
TEST(InstallFolder, a_folder_that_cannot_be_looked_at_is_refused_rather_than_installed_over)
{
    ward::testing::TempDir folder { "inspect" };
    ward::testing::write_text(folder.path / "blocker", "a file where a folder would be");
    // Looking below a regular file fails with an error other than not found, which gives a failure
    // that does not depend on permissions or on the user running the test.
    auto exists = path_exists_checked(folder.path / "blocker" / "Pal");
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message(),
        fmt::format("Hostwarden could not inspect this folder, so it will not install over it: Not a directory (folder: {})",
            (folder.path / "blocker" / "Pal").string()));
    EXPECT_FALSE(path_exists_checked(folder.path / "missing").value());
    EXPECT_TRUE(path_exists_checked(folder.path / "blocker").value());

    // The same failure one level up: a file stands where a folder would be listed. The message
    // must name that path and not the install folder, so that the user can see what is in the way.
    ward::testing::write_text(folder.path / "steamapps", "a file, not the folder");
    auto inspected = inspect_install_folder(folder.path);
    ASSERT_FALSE(inspected);
    EXPECT_TRUE(inspected.error().message().starts_with("Hostwarden could not inspect this folder")) << inspected.error().text();
    EXPECT_TRUE(inspected.error().message().ends_with(fmt::format("(folder: {})", (folder.path / "steamapps").string())));
}

// The password is random, so one round could miss a rare bad character; 50 rounds look at 1200 of
// them.
TEST(AdminPassword, is_24_characters_of_the_alphabet)
{
    for (int round = 0; round < 50; ++round) {
        auto const password = generate_admin_password();
        auto const outside = std::count_if(password.begin(), password.end(), [](char c) { return admin_password_alphabet.find(c) == std::string_view::npos; });
        // NB: the password itself is never printed, not even by a failing test.
        EXPECT_EQ(password.size(), 24u);
        EXPECT_EQ(outside, 0) << "characters outside the alphabet";
    }
    // Written as a comparison inside EXPECT_FALSE because EXPECT_NE would print both passwords
    // when it fails.
    EXPECT_FALSE(generate_admin_password() == generate_admin_password());
}

// 248 is four times 62, so the bytes below it spread evenly over the alphabet. Keeping 248 to 255
// would make the first eight characters more likely than the rest.
TEST(AdminPassword, bytes_from_248_up_are_discarded_and_the_rest_taken_modulo_62)
{
    std::vector<std::array<std::uint8_t, 32>> batches(3);
    batches[0].fill(248);
    batches[0][31] = 255;
    batches[1].fill(250);
    // The four usable bytes sit at the edges: 0 and 62 both give the first character, 61 and 247
    // both give the last, as 247 is 3 times 62 plus 61. The other 28 bytes of the batch are
    // discarded, so 20 characters come from the third.
    batches[1][0] = 0;
    batches[1][1] = 61;
    batches[1][2] = 62;
    batches[1][3] = 247;
    batches[2].fill(1);
    std::size_t next = 0;
    // The checked access throws if a fourth batch is asked for, so a generator that reads too much
    // fails instead of running past the end.
    auto const password = admin_password_from([&](std::array<std::uint8_t, 32>& batch) { batch = batches.at(next++); });
    EXPECT_EQ(password, "A9A9" + std::string(20, 'B'));
    EXPECT_EQ(next, 3u) << "a batch of only discarded bytes is followed by another";
}

// A trailing slash leaves the last part of the path empty, so the name must come from the part
// before it. The root has no name at all, and bytes that are not valid UTF-8 cannot be shown, so
// both get the fixed name.
TEST(ImportSettings, the_display_name_is_the_folder_name)
{
    EXPECT_EQ(import_display_name("/srv/palworld"), "palworld");
    EXPECT_EQ(import_display_name("/srv/palworld/"), "palworld");
    EXPECT_EQ(import_display_name("/"), "Imported Server");
    EXPECT_EQ(import_display_name("/srv/\xff\xfe"), "Imported Server") << "not valid text";
}

// One settings line before the import, the password to write if there is one, and the keys that
// must be reported, in the order they are forced.
struct ForcedCase {
    std::string_view options;
    std::optional<std::string> password;
    std::vector<std::string> forced;
};

// In the first row each value is already as wanted, so nothing is reported. In the second the REST
// port already matches and is left out of the list. In the third the keys are absent, and adding a
// key counts as a change. Whatever is reported, the final values must be the same.
TEST(ImportSettings, only_keys_whose_text_changes_are_reported_as_forced)
{
    ForcedCase const cases[] {
        { R"(RESTAPIEnabled=True,RESTAPIPort=8212,PublicPort=8211,AdminPassword="kept")", std::nullopt, {} },
        { R"(RESTAPIEnabled=False,RESTAPIPort=8212,PublicPort=9000,AdminPassword="")", "Fresh1", { "RESTAPIEnabled", "PublicPort", "AdminPassword" } },
        { R"(Difficulty=None)", "Fresh1", { "RESTAPIEnabled", "RESTAPIPort", "PublicPort", "AdminPassword" } },
    };
    for (auto const& c : cases) {
        auto doc = core::ini::parse_settings_ini(fmt::format("[/Script/Pal.PalGameWorldSettings]\nOptionSettings=({},QueryPort=27015)\n", c.options));
        ASSERT_TRUE(doc) << doc.error().text();
        auto forced = force_import_settings(*doc, 8211, 8212, c.password);
        ASSERT_TRUE(forced) << forced.error().text();
        EXPECT_EQ(*forced, c.forced) << c.options;
        EXPECT_EQ(core::ini::ini_get_bool(*doc, "RESTAPIEnabled"), true);
        EXPECT_EQ(core::ini::ini_get_int(*doc, "RESTAPIPort"), 8212);
        EXPECT_EQ(core::ini::ini_get_int(*doc, "PublicPort"), 8211);
        EXPECT_EQ(core::ini::ini_get_int(*doc, "QueryPort"), 27015) << "the query port is never written";
    }
}

// ---- Creating an instance over the fakes.

core::CoreErrorOr<core::InstanceSpec> create_over(CreationBench& bench, CreateInstance request) { return bench.run(create_instance(bench.manager, std::move(request))); }

// Leaves the ports and the update policy unset, so a create from this request has to allocate the
// first and use defaults for the second.
CreateInstance request_named(CreationBench& bench, std::string name)
{
    return CreateInstance { .name = std::move(name), .install_root = bench.root.path, .max_players = 16 };
}

TEST(CreateInstance, two_creates_get_unique_slugs_free_ports_a_stored_profile_and_an_install)
{
    // Declared before the bench, so it is in place while the bench is built and is destroyed after
    // it, which lets it catch what the manager logs in between.
    rt::log::Capture capture;
    CreationBench bench;
    auto first = create_over(bench, request_named(bench, "My Server"));
    ASSERT_TRUE(first) << first.error().text();
    auto second = create_over(bench, request_named(bench, "My Server"));
    ASSERT_TRUE(second) << second.error().text();

    EXPECT_EQ(first->slug, "my-server");
    EXPECT_EQ(second->slug, "my-server-2");
    EXPECT_EQ(first->install_dir, bench.root.path / "my-server");
    EXPECT_EQ(second->install_dir, bench.root.path / "my-server-2");
    EXPECT_EQ(first->ports, first_ports);
    EXPECT_EQ(second->ports, (core::PortAssignment { .game = 8213, .query = 27016, .rest = 8214 }));
    EXPECT_EQ(first->max_players, 16);
    EXPECT_EQ(first->update_policy, (core::UpdatePolicy { .automatic = false, .announce_secs = 300 }));
    EXPECT_EQ(first->id.uuid().version(), 7);
    EXPECT_EQ(first->admin_password.size(), 24u);
    EXPECT_FALSE(first->admin_password == second->admin_password);

    // Read back from disk and not from the manager, so a create that only registered the instance
    // in memory would fail here.
    auto stored = core::parse_stored_profile(core::profile_path(bench.data.path, second->id));
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_TRUE(stored->profile.spec == *second) << "the profile on disk is the registered definition";
    EXPECT_EQ(bench.manager->instance_spec(second->id)->slug, "my-server-2");

    // A create returns before its install has run, so the calls are polled for and not checked at
    // once.
    ASSERT_TRUE(ward::testing::eventually([&] {
        auto calls = bench.steam->calls();
        return std::count_if(calls.begin(), calls.end(), [](auto const& call) { return call.op == ward::testing::SteamOp::InstallOrUpdate; }) == 2;
    })) << "each actor got its Install";
    EXPECT_TRUE(capture.mentions("instance created; installing"));
    for (auto const& spec : { *first, *second })
        EXPECT_FALSE(capture.mentions(spec.admin_password)) << "an admin password reached a log line";
}

// Both requests would like the slug my-server, one from its name and one from its folder name, and
// both start from the same default ports. The folders differ, so neither is refused for its folder
// and the two really compete.
TEST(CreateInstance, a_create_and_an_import_at_once_never_share_a_slug_or_a_port)
{
    CreationBench bench;
    auto const existing = bench.root.path / "imports" / "my-server";
    ward::testing::write_text(existing / "PalServer.sh", "#!/bin/sh\n");
    ward::testing::write_text(existing / "DefaultPalWorldSettings.ini", "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(Difficulty=None)\n");
    // Both on the runtime at once: only the entries lock keeps them from choosing the same slug and ports.
    auto created = boost::asio::co_spawn(bench.runtime.executor(), create_instance(bench.manager, request_named(bench, "My Server")), boost::asio::use_future);
    auto imported = boost::asio::co_spawn(bench.runtime.executor(), import_instance(bench.manager, ImportRequest { .path = existing }), boost::asio::use_future);
    // Both results are collected before an ASSERT can leave the test, since the other coroutine
    // may still be using the bench that would then be destroyed.
    auto a = created.get();
    auto b = imported.get();
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_NE(a->slug, b->spec.slug);
    // The ports go into a set, so one shared between the two instances would leave fewer than six
    // entries.
    TakenPorts ports { a->ports.game, a->ports.query, a->ports.rest, b->spec.ports.game, b->spec.ports.query, b->spec.ports.rest };
    EXPECT_EQ(ports.size(), 6u) << "six distinct ports";
    EXPECT_EQ(bench.registered(), 2u);
}

// Each row fails at a different check: a relative root, a folder that belongs to a registered
// instance, a folder holding an unmanaged server, a taken port, and a player count out of range.
TEST(CreateInstance, refusals_leave_nothing_behind)
{
    CreationBench bench;
    // Its slug is imported while its folder is named alpha, so a create named Alpha finds the slug
    // free and is stopped by the folder check alone.
    bench.add_existing("imported", first_ports, bench.root.path / "alpha");
    ward::testing::write_text(bench.root.path / "beta" / "steamapps" / "appmanifest_2394010.acf", "\"AppState\" {}");
    struct Case {
        CreateInstance request;
        std::string_view error_start;
    };
    Case const cases[] {
        { CreateInstance { .name = "Alpha", .install_root = "relative/root", .max_players = 16 }, "The install folder needs to be a full path" },
        { request_named(bench, "Alpha"), "That folder is already your server \"imported\"" },
        { request_named(bench, "Beta"), "There is already a Palworld server in" },
        { CreateInstance { .name = "Gamma", .install_root = bench.root.path, .max_players = 16, .ports = first_ports },
            "game port 8211 is already the game port of instance imported" },
        { CreateInstance { .name = "Delta", .install_root = bench.root.path, .max_players = 40 }, "max players must be between 1 and 32, got 40" },
    };
    for (auto const& c : cases) {
        auto created = create_over(bench, c.request);
        ASSERT_FALSE(created) << c.error_start;
        EXPECT_EQ(created.error().kind(), core::CoreErrorKind::InvalidSpec);
        EXPECT_TRUE(created.error().message().find(c.error_start) != std::string::npos) << created.error().text();
    }
    EXPECT_EQ(bench.registered(), 1u);
    auto const instances = core::instances_dir(bench.data.path);
    // The instances folder need not exist when no profile was ever written, so its absence is
    // tested first and its contents are listed only if it is there.
    EXPECT_TRUE(!fs::exists(instances) || ward::testing::names_in(instances).empty()) << "no profile was written";
    // Had a refused create kept its slug or ports, this one would get alpha-2 or a later triple.
    // It receives the plain slug's folder under another root and the first ports after those of
    // the existing instance.
    auto alpha = create_over(bench, CreateInstance { .name = "Alpha", .install_root = bench.root.path / "other", .max_players = 16 });
    ASSERT_TRUE(alpha) << alpha.error().text();
    EXPECT_EQ(alpha->ports, (core::PortAssignment { .game = 8213, .query = 27016, .rest = 8214 }));
}

// The plan counts registered slugs and not folders on disk: nothing exists under /srv/servers in
// this scenario, yet my-server is passed over because an instance has that slug.
TEST(CreateInstance, plan_install_dir_names_the_folder_a_create_would_take)
{
    CreationBench bench;
    bench.add_existing("my-server", first_ports);
    EXPECT_EQ(plan_install_dir(*bench.manager, "/srv/servers", "My Server").value(), fs::path { "/srv/servers/my-server-2" });
    EXPECT_EQ(plan_install_dir(*bench.manager, "/srv/servers", "Other").value(), fs::path { "/srv/servers/other" });
}

} // namespace
} // namespace ward::instance::create_tests
