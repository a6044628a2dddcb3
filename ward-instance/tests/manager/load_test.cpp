#include "manager/load_support.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ward/instance/manager/load_quarantine.h>
#include <ward/instance/manager/load_scan.h>
#include <ward/rt/log.h>

namespace ward::instance::load_tests {
namespace {

namespace fs = std::filesystem;
using testing::LoadBench;
using testing::numbered_id;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TEST(StartupLoad, without_an_instances_folder_loads_nothing)
{
    LoadBench bench;
    auto skipped = bench.load();
    ASSERT_TRUE(skipped) << skipped.error().text();
    EXPECT_TRUE(skipped->empty());
    EXPECT_TRUE(bench.manager->list_instances().empty());
    EXPECT_TRUE(bench.events().empty());
}

TEST(StartupLoad, an_unreadable_profile_is_skipped_and_records_and_the_trash_are_ignored)
{
    LoadBench bench;
    auto good = bench.installed(1, "alpha");
    bench.store(good);
    auto const instances = bench.data.path / "instances";
    ward::testing::write_text(instances / "notes.json", "{ not a profile");
    ward::testing::write_text(instances / (numbered_id(7).text() + ".json"), "[]");
    ward::testing::write_text(instances / (numbered_id(8).text() + ".runtime.json"), "{}");
    ward::testing::write_text(instances / ".trash" / "old.json", "{}");

    auto skipped = bench.load();
    ASSERT_TRUE(skipped) << skipped.error().text();
    ASSERT_EQ(skipped->size(), 2u);
    // The skipped files, in file name order: the id-named one, then notes.json with the nil id.
    EXPECT_EQ((*skipped)[0].instance, numbered_id(7));
    EXPECT_EQ((*skipped)[1].instance, core::InstanceId {});
    EXPECT_TRUE(contains((*skipped)[1].message, "a saved server was skipped because its profile could not be read: " + (instances / "notes.json").string() + " ("))
        << (*skipped)[1].message;
    EXPECT_TRUE(contains((*skipped)[1].message, "until the file is repaired or removed."));
    auto events = bench.events();
    EXPECT_EQ(LoadBench::logs_of(events, core::InstanceId {}), std::vector<std::string> { (*skipped)[1].message });
    // The log line names its notice and the profile's file, so that no reader has to search its words for them.
    EXPECT_EQ((*skipped)[1].path, (instances / "notes.json").string());
    auto const line = std::ranges::find_if(events, [](ManagerEvent const& event) { return event.instance == core::InstanceId {}; });
    ASSERT_NE(line, events.end());
    EXPECT_EQ(std::get<event::Log>(line->kind),
        (event::Log { .message = (*skipped)[1].message, .notice = event::LogNotice::ProfileSkipped, .profile_path = (*skipped)[1].path }));
    ASSERT_EQ(bench.manager->list_instances().size(), 1u);
    EXPECT_EQ(bench.manager->instance_state(good.id), InstanceState::stopped());
}

TEST(StartupLoad, a_skipped_profile_whose_server_still_runs_is_named_in_the_log_and_its_record_is_kept)
{
    LoadBench bench;
    auto const instances = bench.data.path / "instances";
    struct Case {
        int n;
        bool alive;
    };
    // A server that still runs with its recorded start, and one whose pid now belongs to another process.
    std::vector<Case> const cases { { 7, true }, { 8, false } };
    for (auto const& c : cases) {
        auto spec = bench.installed(c.n, fmt::format("skipped-{}", c.n));
        bench.survivor(spec, static_cast<std::uint32_t>(4000 + c.n), 77);
        if (!c.alive)
            (*bench.creation_times)[static_cast<std::uint32_t>(4000 + c.n)] = CreationTime::of(78);
        ward::testing::write_text(instances / (numbered_id(c.n).text() + ".json"), "{ damaged");
    }

    rt::log::Capture capture;
    auto skipped = bench.load();
    ASSERT_TRUE(skipped) << skipped.error().text();
    ASSERT_EQ(skipped->size(), 2u);
    auto events = bench.events();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.n);
        auto const logs = LoadBench::logs_of(events, numbered_id(c.n));
        auto const named = std::ranges::count_if(logs, [&](std::string const& text) {
            return contains(text, fmt::format("is still running as process {} in ", 4000 + c.n)) && contains(text, "nothing supervises it");
        });
        EXPECT_EQ(named, c.alive ? 1 : 0);
        EXPECT_TRUE(bench.record_exists(numbered_id(c.n))) << "a repaired profile reattaches to it at the next start";
    }
    EXPECT_EQ(std::ranges::count_if(capture.events(), [](auto const& event) { return event.message == "a skipped profile's server is still running and nothing supervises it"; }), 1);
    EXPECT_TRUE(bench.manager->list_instances().empty());
}

TEST(StartupLoad, two_ids_claiming_one_slug_are_both_skipped)
{
    LoadBench bench;
    bench.store(bench.installed(1, "alpha"));
    auto twin = bench.installed(2, "beta");
    twin.slug = "alpha";
    bench.store(twin);
    bench.store(bench.installed(3, "gamma"));

    rt::log::Capture capture;
    auto skipped = bench.load();
    ASSERT_TRUE(skipped);
    ASSERT_EQ(skipped->size(), 2u);
    for (auto const& [n, profile] : { std::pair { 1, (*skipped)[0] }, std::pair { 2, (*skipped)[1] } }) {
        auto const path = bench.data.path / "instances" / (numbered_id(n).text() + ".json");
        EXPECT_EQ(profile.instance, numbered_id(n));
        EXPECT_TRUE(contains(profile.message, "(invalid spec: " + path.string() + ": slug alpha is also claimed by another stored instance)"))
            << profile.message;
    }
    EXPECT_TRUE(capture.mentions("skipping stored profile with a duplicate backup namespace"));
    auto listed = bench.manager->list_instances();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first.slug, "gamma");
}

TEST(StartupLoad, a_second_file_with_the_same_id_is_left_out_with_a_notice)
{
    LoadBench bench;
    auto spec = bench.installed(1, "alpha");
    bench.store(spec);
    auto const instances = bench.data.path / "instances";
    fs::copy_file(instances / (spec.id.text() + ".json"), instances / "zz-copy.json");

    rt::log::Capture capture;
    auto skipped = bench.load();
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->empty()) << "both files pass the scan";
    EXPECT_EQ(bench.manager->list_instances().size(), 1u);
    auto logs = LoadBench::logs_of(bench.events(), spec.id);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0],
        "two stored profiles carry instance id " + spec.id.text() + ": the second one (alpha, " + spec.install_dir.string()
            + ") was ignored. Move or delete the extra file under the data directory's instances/ folder — until then that profile is on disk and "
              "doing nothing.");
    EXPECT_TRUE(capture.mentions("a second stored profile carries an instance id that is already registered; it was ignored"));

    // Loading again on the same registry respawns nothing and says nothing more of the first file.
    ASSERT_TRUE(bench.load());
    EXPECT_EQ(bench.manager->list_instances().size(), 1u);
}

TEST(StartupLoad, a_memory_threshold_below_the_floor_is_raised_in_memory_only)
{
    LoadBench bench;
    struct Case {
        std::optional<std::uint32_t> stored;
        std::optional<std::uint32_t> used;
    };
    std::vector<Case> const cases { { 1024, 2048 }, { 2047, 2048 }, { 2048, 2048 }, { 4096, 4096 }, { std::nullopt, std::nullopt } };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto spec = bench.installed(static_cast<int>(i + 1), fmt::format("world-{}", i));
        spec.rss_restart_mb = cases[i].stored;
        bench.store(spec);
    }
    ASSERT_TRUE(bench.load());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const id = numbered_id(static_cast<int>(i + 1));
        EXPECT_EQ(bench.manager->instance_spec(id)->rss_restart_mb, cases[i].used) << "case " << i;
        auto stored = core::parse_stored_profile(bench.data.path / "instances" / (id.text() + ".json"));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->profile.spec.rss_restart_mb, cases[i].stored) << "the profile file is not rewritten, case " << i;
    }
}

TEST(StartupLoad, a_shared_folder_and_a_port_clash_quarantine_both_profiles_with_two_reasons)
{
    LoadBench bench;
    auto a = bench.installed(1, "alpha");
    auto b = bench.spec(2, "beta");
    b.install_dir = a.install_dir;
    b.ports.rest = a.ports.query;
    bench.store(a);
    bench.store(b);
    bench.survivor(a, 4242, 77); // A record that a quarantined profile must not even read.

    ASSERT_TRUE(bench.load());
    auto const folder = a.install_dir.string();
    auto const shared_a = "alpha and beta are saved over the same install directory (" + folder + " / " + folder + ").";
    auto const port_a = fmt::format("alpha's query port {} is also beta's REST port.", a.ports.query);
    auto const port_b = fmt::format("beta's REST port {} is also alpha's query port.", a.ports.query);

    auto state_a = bench.manager->instance_state(a.id);
    ASSERT_TRUE(state_a && state_a->is<state::Broken>()) << (state_a ? state_a->text() : "none");
    auto const& reason_a = state_a->get_if<state::Broken>()->reason;
    EXPECT_EQ(reason_a.find(shared_a), 0u) << reason_a;
    EXPECT_TRUE(contains(reason_a, "then restart Hostwarden. " + port_a)) << "two reasons joined by one space: " << reason_a;
    auto state_b = bench.manager->instance_state(b.id);
    ASSERT_TRUE(state_b && state_b->is<state::Broken>());
    EXPECT_TRUE(contains(state_b->get_if<state::Broken>()->reason, "beta and alpha are saved over the same install directory"));
    EXPECT_TRUE(contains(state_b->get_if<state::Broken>()->reason, port_b));

    EXPECT_TRUE(bench.processes->adoptions().empty());
    EXPECT_TRUE(bench.record_exists(a.id)) << "the record is neither judged nor dropped";
    EXPECT_TRUE(bench.planes->of(a.id)->calls().empty()) << "a quarantined install is not probed";
    auto logs = LoadBench::logs_of(bench.events(), a.id);
    EXPECT_NE(std::find(logs.begin(), logs.end(), reason_a), logs.end()) << "the reasons are the quarantine notice";
}

TEST(StartupLoad, quarantine_reasons_name_the_first_port_clash_of_a_pair_only)
{
    struct Case {
        char const* what;
        core::PortAssignment a;
        core::PortAssignment b;
        bool same_folder;
        std::string reason_a; // Empty: not quarantined.
    };
    std::vector<Case> const cases {
        { "disjoint", { 1, 2, 3 }, { 4, 5, 6 }, false, "" },
        { "game and query both clash", { 1, 2, 3 }, { 1, 2, 6 }, false, "a's game port 1 is also b's game port." },
        { "a's query is b's REST", { 1, 2, 3 }, { 4, 5, 2 }, false, "a's query port 2 is also b's REST port." },
        { "a's REST is b's game", { 1, 2, 3 }, { 3, 5, 6 }, false, "a's REST port 3 is also b's game port." },
        { "one folder", { 1, 2, 3 }, { 4, 5, 6 }, true, "a and b are saved over the same install directory (/srv/a / /srv/b)." },
    };
    for (auto const& c : cases) {
        core::InstanceSpec a;
        a.id = numbered_id(1);
        a.slug = "a";
        a.install_dir = "/srv/a";
        a.ports = c.a;
        auto b = a;
        b.id = numbered_id(2);
        b.slug = "b";
        b.install_dir = "/srv/b";
        b.ports = c.b;
        auto const reasons = quarantine_reasons({ a, b }, [&](fs::path const&, fs::path const&) { return c.same_folder; });
        if (c.reason_a.empty()) {
            EXPECT_TRUE(reasons.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(reasons.size(), 2u) << c.what;
        EXPECT_EQ(reasons.at(a.id).find(c.reason_a), 0u) << c.what << ": " << reasons.at(a.id);
        EXPECT_EQ(reasons.at(a.id).find(". Both profiles are quarantined") == std::string::npos, c.same_folder) << c.what;
    }

    // The same id twice (two files of one profile) is no clash with itself.
    core::InstanceSpec same;
    same.id = numbered_id(1);
    EXPECT_TRUE(quarantine_reasons({ same, same }, [](fs::path const&, fs::path const&) { return true; }).empty());

    QuarantineReasons appended;
    append_quarantine_reason(appended, numbered_id(1), "First.");
    append_quarantine_reason(appended, numbered_id(1), "Second.");
    EXPECT_EQ(appended.at(numbered_id(1)), "First. Second.");
}

TEST(StartupLoad, the_initial_state_follows_the_install_folder_and_its_manifest)
{
    LoadBench bench;
    auto const root = bench.installs.path;
    for (auto const* name : { "built", "empty", "damaged" })
        fs::create_directories(root / name);
    ward::testing::write_text(root / "a-file", "");
    bench.steam->answer(root / "empty", std::optional<std::uint64_t> {});
    bench.steam->answer(root / "damaged", core::fail(core::CoreError::steam("appmanifest_2394010.acf is truncated")));
    struct Case {
        char const* what;
        fs::path install_dir;
        std::optional<std::string> quarantine;
        InstanceState expected; // For Broken: the start of the reason.
    };
    std::vector<Case> const cases {
        { "a build installed", root / "built", std::nullopt, InstanceState::stopped() },
        { "no manifest", root / "empty", std::nullopt, InstanceState::not_installed() },
        { "a damaged manifest", root / "damaged", std::nullopt,
            InstanceState::broken("Hostwarden can see this server's folder, but the Steam file that records what is installed there is unreadable") },
        { "missing, parent there", root / "later" / "deeper", std::nullopt, InstanceState::not_installed() },
        { "under a file: unreachable", root / "a-file" / "server", std::nullopt,
            InstanceState::broken("Hostwarden cannot reach this server's folder, so it cannot tell whether the server files are still there.") },
        { "quarantined", root / "built", std::string { "Two writers." }, InstanceState::broken("Two writers.") },
    };
    for (auto const& c : cases) {
        auto spec = bench.spec(1, "alpha");
        spec.install_dir = c.install_dir;
        auto state = initial_instance_state(spec, c.quarantine, bench.steam.get());
        ASSERT_EQ(state.kind(), c.expected.kind()) << c.what << ": " << state.text();
        if (auto const* broken = state.get_if<state::Broken>()) {
            auto const& wanted = c.expected.get_if<state::Broken>()->reason;
            EXPECT_EQ(broken->reason.substr(0, wanted.size()), wanted) << c.what;
            if (!c.quarantine) {
                EXPECT_TRUE(contains(broken->reason, "(folder: " + c.install_dir.string() + "; ")) << c.what << ": " << broken->reason;
            }
        }
    }
}

TEST(StartupLoad, an_instance_an_earlier_shutdown_could_not_account_for_is_left_out_until_it_is)
{
    LoadBench bench;
    auto spec = bench.installed(1, "alpha");
    bench.store(spec);
    bench.manager->unaccounted_instances().insert(spec.id, UnaccountedInstance { .spec = spec });

    rt::log::Capture capture;
    ASSERT_TRUE(bench.load());
    EXPECT_FALSE(bench.manager->instance_state(spec.id));
    EXPECT_EQ(LoadBench::logs_of(bench.events(), spec.id),
        std::vector<std::string> { "alpha was left out of the server list: Hostwarden asked it to shut down and never got an answer, so its previous "
                                   "supervisor may still be running against "
            + spec.install_dir.string() + ". It comes back on its own once nothing is serving that install; restart Hostwarden if it does not." });
    EXPECT_TRUE(capture.mentions("an earlier shutdown could not confirm its actor had ended"));

    bench.manager->unaccounted_instances().erase({ spec.id });
    ASSERT_TRUE(bench.load());
    EXPECT_EQ(bench.manager->instance_state(spec.id), InstanceState::stopped());
}

TEST(StartupLoad, a_stored_slug_already_live_under_another_id_is_left_out)
{
    LoadBench bench;
    auto live = bench.installed(1, "alpha");
    bench.store(live);
    ASSERT_TRUE(bench.load());
    auto newcomer = bench.installed(2, "other");
    newcomer.slug = "alpha";
    bench.store(newcomer);
    fs::remove(bench.data.path / "instances" / (live.id.text() + ".json")); // Otherwise the scan skips both.
    bench.events();

    ASSERT_TRUE(bench.load());
    EXPECT_FALSE(bench.manager->instance_state(newcomer.id));
    auto logs = LoadBench::logs_of(bench.events(), newcomer.id);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].find("stored slug alpha is already used by live instance " + live.id.text() + "; the profile for " + newcomer.id.text()), 0u)
        << logs[0];
}

TEST(StartupLoad, every_registered_instance_publishes_its_state)
{
    LoadBench bench;
    auto a = bench.installed(1, "alpha");
    auto b = bench.spec(2, "beta"); // No folder yet: NotInstalled.
    bench.store(a);
    bench.store(b);
    ASSERT_TRUE(bench.load());
    std::map<core::InstanceId, InstanceState> published;
    for (auto const& event : bench.events())
        if (auto const* changed = std::get_if<event::State>(&event.kind))
            published.insert_or_assign(event.instance, changed->state);
    EXPECT_EQ(published.at(a.id), InstanceState::stopped());
    EXPECT_EQ(published.at(b.id), InstanceState::not_installed());
}

} // namespace
} // namespace ward::instance::load_tests
