#include "commands/instance_command_bench.h"
#include "commands/install_trees.h"

#include <fmt/format.h>
#include <condition_variable>
#include <set>
#include <ward/rt/log.h>
#include <ward/testing/eventually.h>

namespace instance_create_test {

using hostwarden::commands::testing::gib;
using hostwarden::commands::testing::InstanceCommandBench;
namespace fs = std::filesystem;

nlohmann::json create_req(std::string name, fs::path const& root, nlohmann::json ports = nullptr)
{
    return { { "req", { { "name", std::move(name) }, { "install_root", root.string() }, { "max_players", 16 }, { "public_lobby", false }, { "ports", std::move(ports) } } } };
}

std::string const short_of_space
    = "Not enough free disk space to install here: 15.0 GB free, but a Palworld dedicated server needs roughly 15.0 GB for the download and its "
      "own working files. Free up space, or choose a different install root.";

// The floor is 15 GiB exactly; one byte less is refused with the rounded figure on both sides, before the root
// is made or anything is stored. An unmeasurable volume never blocks.
TEST(InstanceCreate, the_free_space_floor_is_fifteen_gib_of_the_folder_the_create_makes)
{
    struct Case {
        std::string_view name;
        std::optional<std::uint64_t> free;
        std::optional<std::string> refusal;
    };
    Case const cases[] {
        { "exactly the floor", 15 * gib, std::nullopt },
        { "one byte less", 15 * gib - 1, short_of_space },
        { "not measurable", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        InstanceCommandBench bench;
        bench.free = c.free;
        auto const root = bench.roots / "servers";
        auto answer = bench.call("instance_create", create_req("My Server", root));
        EXPECT_EQ(bench.measured_folders(), std::vector<fs::path> { root / "my-server" }) << c.name << ": the folder under the root is measured";
        if (c.refusal) {
            ASSERT_FALSE(answer.ok) << c.name;
            EXPECT_EQ(nlohmann::json::parse(answer.json), *c.refusal) << c.name;
            EXPECT_FALSE(fs::exists(root)) << c.name << ": the root is not made";
            EXPECT_EQ(bench.registered(), 0u) << c.name;
            EXPECT_TRUE(bench.profiles().empty()) << c.name;
        } else {
            ASSERT_TRUE(answer.ok) << c.name << ": " << answer.json;
            auto const spec = nlohmann::json::parse(answer.json);
            EXPECT_EQ(spec.at("slug"), "my-server") << c.name;
            EXPECT_EQ(spec.at("install_dir"), (root / "my-server").string()) << c.name;
            EXPECT_FALSE(spec.contains("admin_password")) << c.name;
            EXPECT_EQ(bench.registered(), 1u) << c.name;
            EXPECT_EQ(bench.profiles().size(), 1u) << c.name;
        }
    }
}

// The wizard's hint measures the same folder the create would refuse on: the root joined with the unique slug,
// "instance" for an empty name; nothing measured is null.
TEST(InstallRootFreeSpace, measures_the_folder_a_create_would_make)
{
    InstanceCommandBench bench;
    auto const root = bench.roots.path;
    bench.add_existing("my-server", { .game = 9000, .query = 9001, .rest = 9002 }, root / "my-server");
    bench.free = 42 * gib;
    EXPECT_EQ(bench.value("install_root_free_space", { { "root", root.string() }, { "name", "My Server" } }), static_cast<double>(42 * gib));
    EXPECT_EQ(bench.value("install_root_free_space", { { "root", root.string() }, { "name", "" } }), static_cast<double>(42 * gib));
    bench.free = std::nullopt;
    EXPECT_EQ(bench.value("install_root_free_space", { { "root", "relative/root" }, { "name", "x" } }), nullptr);
    EXPECT_EQ(bench.measured_folders(), (std::vector<fs::path> { root / "my-server-2", root / "instance", "relative/root/x" }));
}

// Two creates of one name at once: the second waits for the first, then measures and creates the numbered
// folder. Without the create lock both would measure the first one's folder.
TEST(InstanceCreate, two_concurrent_creates_of_one_name_get_the_name_and_its_second_variant)
{
    InstanceCommandBench bench;
    auto const root = bench.roots / "servers";
    std::mutex mutex;
    std::condition_variable measured;
    int measures = 0;
    bench.on_measure = [&](fs::path const&) {
        // The first measurement holds the first create while the second is on its way; a second measurement
        // arriving meanwhile (no create lock) ends the wait at once, and the folders below then differ.
        std::unique_lock lock { mutex };
        if (++measures == 1)
            measured.wait_for(lock, std::chrono::milliseconds(300), [&] { return measures > 1; });
        else
            measured.notify_all();
    };
    auto first = bench.start("instance_create", create_req("Alpha", root));
    auto second = bench.start("instance_create", create_req("Alpha", root));
    ASSERT_EQ(first.wait_for(ward::testing::eventually_budget), std::future_status::ready);
    ASSERT_EQ(second.wait_for(ward::testing::eventually_budget), std::future_status::ready);
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.ok) << a.json;
    ASSERT_TRUE(b.ok) << b.json;
    std::set<std::string> const slugs { nlohmann::json::parse(a.json).at("slug").get<std::string>(), nlohmann::json::parse(b.json).at("slug").get<std::string>() };
    EXPECT_EQ(slugs, (std::set<std::string> { "alpha", "alpha-2" }));
    EXPECT_EQ(bench.measured_folders(), (std::vector<fs::path> { root / "alpha", root / "alpha-2" }));
}

// Explicit ports are checked within the triple first, then against every registered instance, naming the kind
// and the other instance's slug.
TEST(InstanceCreate, explicit_ports_that_collide_are_refused_by_kind_and_slug)
{
    struct Case {
        std::string_view name;
        nlohmann::json ports;
        std::string expected;
    };
    Case const cases[] {
        { "game and rest equal", { { "game", 8211 }, { "query", 27015 }, { "rest", 8211 } },
          "instance_create failed: invalid spec: the game and rest ports are both 8211; one instance cannot bind the same port twice" },
        { "another instance's query port", { { "game", 9101 }, { "query", 9102 }, { "rest", 27020 } },
          "instance_create failed: invalid spec: rest port 27020 is already the query port of instance beta; the two could never run at the same "
          "time. Leave `ports` unset to have a free triple allocated." },
        { "port 0", nlohmann::json::array({ 0, 9102, 9103 }),
          "instance_create failed: invalid spec: game port 0 is not a port: an instance created with it would be launched against port 0 and never "
          "be reachable; ports start at 1" },
    };
    for (auto const& c : cases) {
        InstanceCommandBench bench;
        bench.add_existing("beta", { .game = 8300, .query = 27020, .rest = 8301 }, bench.roots / "beta");
        EXPECT_EQ(bench.failure("instance_create", create_req("Gamma", bench.roots / "servers", c.ports)), c.expected) << c.name;
        EXPECT_EQ(bench.registered(), 1u) << c.name;
        EXPECT_FALSE(fs::exists(bench.roots / "servers")) << c.name << ": the root this create made is removed again";
    }
}

// A root on a file system that cannot hold permissions asks the operator. Declining removes the root only when
// this create made it; accepting goes on, with a warning in the log.
TEST(InstanceCreate, declined_consent_removes_only_a_root_this_command_made)
{
    struct Case {
        std::string_view name;
        bool root_exists;
        bool consent;
    };
    Case const cases[] {
        { "declined, root made here", false, false },
        { "declined, root there before", true, false },
        { "accepted", false, true },
    };
    for (auto const& c : cases) {
        ward::rt::log::Capture capture;
        InstanceCommandBench bench;
        bench.seams->root_platform.supports_permissions = [](int) { return false; };
        bench.seams->root_platform.set_mode = [](int, mode_t) -> ward::rt::ErrorOr<void> {
            return std::unexpected(ward::rt::Error::from_syscall("chmod", EPERM));
        };
        bench.consent = c.consent;
        auto const root = bench.roots / "usb-stick";
        if (c.root_exists)
            fs::create_directory(root);
        auto answer = bench.call("instance_create", create_req("Alpha", root));
        EXPECT_EQ(bench.asked, std::vector<fs::path> { root }) << c.name;
        if (!c.consent) {
            ASSERT_FALSE(answer.ok) << c.name;
            EXPECT_EQ(nlohmann::json::parse(answer.json),
                      fmt::format("Hostwarden did not create a server in \"{}\". That drive cannot store permissions, so anything installed there "
                                  "would be open to every account on this PC, and the warning was not accepted. Pick a folder on an internal "
                                  "drive instead.",
                                  root.string()))
                << c.name;
            EXPECT_EQ(fs::exists(root), c.root_exists) << c.name;
            EXPECT_EQ(bench.registered(), 0u) << c.name;
        } else {
            ASSERT_TRUE(answer.ok) << c.name << ": " << answer.json;
            EXPECT_TRUE(capture.mentions("operator accepted an install root on a filesystem that cannot hold permissions")) << c.name;
        }
    }
}

// The first install is handed to the actor at once; the request reader refuses what is not a request.
TEST(InstanceCreate, the_created_instance_is_installed_and_bad_requests_are_refused_unread)
{
    InstanceCommandBench bench;
    auto spec = bench.value("instance_create", create_req("Alpha", bench.roots.path));
    // The actor makes sure of SteamCMD before it installs: only the install call carries the folder.
    auto const install = bench.steam->wait_for_call(ward::testing::SteamOp::InstallOrUpdate, ward::testing::eventually_budget);
    ASSERT_TRUE(install) << "Install reached the actor";
    EXPECT_EQ(install->install_dir, fs::path { spec.at("install_dir").get<std::string>() });

    auto too_many = create_req("Beta", bench.roots.path);
    too_many["req"]["max_players"] = 256;
    EXPECT_TRUE(bench.failure("instance_create", too_many).starts_with("invalid args `req` for command `instance_create`: ")) << "256 players";
    auto missing = create_req("Beta", bench.roots.path);
    missing["req"].erase("public_lobby");
    EXPECT_TRUE(bench.failure("instance_create", missing).find("public_lobby") != std::string::npos);
    EXPECT_EQ(bench.failure("instance_create", create_req("Beta", "relative/root")),
              "instance_create failed: invalid spec: The install folder needs to be a full path on an existing drive. \"relative/root\" is a relative "
              "path, so there is no way to tell which drive the server would end up on.");
    EXPECT_EQ(bench.failure("instance_create", create_req("Beta\\", bench.roots.path)),
              "instance_create failed: invalid spec: PalWorldSettings.ini: remove the backslash at the end of \"ServerName\" or put a character after "
              "it; the server reads it as escaping the closing quote, so later settings would join the value.")
        << "the install would write the name into the settings file";
    auto const orphan = bench.roots / "missing" / "servers";
    EXPECT_TRUE(bench.failure("instance_create", create_req("Beta", orphan))
                    .starts_with(fmt::format("Hostwarden cannot use \"{}\" as an install-folder parent (", (bench.roots / "missing").string())))
        << "the root's own refusal, unprefixed";
    EXPECT_EQ(bench.registered(), 1u);
}

// A create into a folder that is already there keeps what it holds, and the server would run or load it: each
// spoiled tree is refused by the path inside the folder, unprefixed, before anything is stored.
void run_foreign_trees(bool rows_needing_root)
{
    namespace testing = hostwarden::commands::testing;
    fs::path const libraries = "Engine/Binaries/Linux";
    for (auto const& tree : testing::foreign_trees(libraries)) {
        if (tree.needs_root != rows_needing_root || tree.holds_a_world)
            continue;
        SCOPED_TRACE(tree.name);
        InstanceCommandBench bench;
        auto const root = bench.roots / "servers";
        auto const folder = root / "my-server";
        testing::lay_out_libraries(folder, libraries);
        tree.arrange(folder);
        auto answer = bench.call("instance_create", create_req("My Server", root));
        ASSERT_FALSE(answer.ok) << answer.json;
        auto const text = nlohmann::json::parse(answer.json).get<std::string>();
        EXPECT_TRUE(text.starts_with(fmt::format("Hostwarden will not install into \"{}\": ", folder.string()))) << text;
        EXPECT_TRUE(testing::says_in_order(text, tree.says)) << text;
        EXPECT_EQ(bench.registered(), 0u);
        EXPECT_TRUE(bench.profiles().empty());
        EXPECT_TRUE(fs::exists(folder / "linux64")) << "the folder is left as it was";
    }
}

TEST(InstanceCreate, an_existing_folder_with_a_file_open_to_others_or_a_link_is_refused_by_name) { run_foreign_trees(false); }

TEST(InstanceCreate, an_existing_folder_with_a_file_another_account_owns_is_refused_by_name)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another account needs root";
    run_foreign_trees(true);
}

// A private existing folder is installed into, whatever its saved data, snapshots and transient files hold; one
// that already holds a server is still sent to Import rather than walked.
TEST(InstanceCreate, a_private_existing_folder_is_installed_into_and_a_server_is_sent_to_import)
{
    {
        InstanceCommandBench bench;
        auto const root = bench.roots / "servers";
        hostwarden::commands::testing::lay_out_libraries(root / "my-server", "Engine/Binaries/Linux");
        hostwarden::commands::testing::add_left_out_entries(root / "my-server");
        auto answer = bench.call("instance_create", create_req("My Server", root));
        EXPECT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(bench.registered(), 1u);
    }
    {
        InstanceCommandBench bench;
        auto const root = bench.roots / "servers";
        hostwarden::commands::testing::lay_out_libraries(root / "my-server", "Pal/Binaries/Linux");
        ASSERT_EQ(::chmod((root / "my-server/linux64/steamclient.so").c_str(), 0666), 0);
        auto text = bench.failure("instance_create", create_req("My Server", root));
        EXPECT_TRUE(text.starts_with("instance_create failed: invalid spec: There is already a Palworld server in ")) << "the sentence that points to Import: " << text;
    }
}

} // namespace instance_create_test
