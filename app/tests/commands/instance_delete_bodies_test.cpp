#include "commands/instance_update_bench.h"
#include "manager/scripted_actor.h"

#include <hostwarden/appsettings/app_settings_file.h>
#include <hostwarden/commands/instance_bans.h>
#include <hostwarden/commands/rest_client_cache.h>
#include <atomic>
#include <future>
#include <stdexcept>
#include <utility>
#include <ward/testing/fake_control_plane.h>
#include <ward/core/metrics/metrics_store.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/profile/store.h>
#include <ward/rt/log.h>
#include <sys/stat.h>

namespace instance_delete_bodies_test {

using namespace hostwarden::commands;
using namespace hostwarden::commands::testing;
using ward::instance::InstanceState;

/// Records the ids whose bans were cleared, or fails every clear (as a value, or by throwing).
struct BansDouble final : InstanceBans {
    bool fails { false };
    bool throws { false };
    std::vector<std::string> cleared;
    ward::core::CoreErrorOr<void> clear_instance_bans(ward::core::InstanceId id) override
    {
        if (throws)
            throw std::runtime_error("the ban store's connection went away");
        if (fails)
            return ward::core::fail(ward::core::CoreError::metrics_db("database is locked", std::nullopt));
        cleared.push_back(id.text());
        return {};
    }
};

/// A delete bench: the instance and a neighbour stored and registered, prefs for both in app.json, metrics rows for
/// both in a real metrics.db, a recorded UPnP lease, and the doubles of the bans and the network layer.
struct DeleteCommand {
    UpdateCommandBench bench;
    std::shared_ptr<BansDouble> bans = std::make_shared<BansDouble>();
    ward::core::InstanceSpec gone;
    ward::core::InstanceSpec kept;
    ward::rt::log::Capture capture;

    explicit DeleteCommand(InstanceState initial = InstanceState::stopped(), bool live = false)
    {
        gone = bench.add("alpha", std::move(initial), live, "000000000001");
        kept = bench.add("beta", InstanceState::stopped(), false, "000000000002");
        for (auto const& spec : { gone, kept })
            EXPECT_TRUE(ward::core::save_profile(bench.data.path, spec));
        ward::testing::write_text(gone.install_dir / "Pal" / "Saved" / "world.sav", "the world");
        bench.app->bans = bans;
        bench.network->lease_recorded = true;
        auto store = ward::core::metrics::open_metrics_store(bench.data.path);
        EXPECT_TRUE(store) << store.error().text();
        EXPECT_TRUE(ward::core::metrics::check_metrics_store(**store));
        bench.app->metrics = *store;
        for (auto const& spec : { gone, kept })
            seed_metrics(spec.id);
        EXPECT_TRUE(bench.app->settings_store.modify([&](hostwarden::appsettings::AppSettings& settings) {
            settings.instances[gone.id.text()].auto_restart = false;
            settings.instances[kept.id.text()].notify_joins = true;
        }));
    }

    void seed_metrics(ward::core::InstanceId id)
    {
        auto writer = bench.app->metrics->writer().lock();
        EXPECT_TRUE(writer->execute("INSERT INTO metrics (instance, ts_ms, rss_mb, cpu_pct, players, serverfps, frametime_ms) "
                                    "VALUES (?1, ?2, 512.0, NULL, 1, NULL, NULL)",
                                    { id.text(), std::int64_t { 1'700'000'000'000 } }));
    }
    /// The metrics rows an instance still has (counted by removing them).
    std::uint64_t metrics_rows(ward::core::InstanceId id) { return ward::core::metrics::delete_instance_metrics(*bench.app->metrics, id).value_or(999); }
    std::set<std::string> prefs()
    {
        std::set<std::string> ids;
        if (auto settings = bench.app->settings_store.load())
            for (auto const& [id, prefs] : settings->instances)
                ids.insert(id);
        return ids;
    }
    Answer remove() { return bench.call("instance_delete", { { "id", gone.id.text() } }); }
};

TEST(InstanceDelete, a_stopped_instance_is_removed_with_everything_keyed_to_it_and_its_install_stays)
{
    DeleteCommand command;
    auto answer = command.remove();
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    EXPECT_FALSE(command.bench.manager->instance_state(command.gone.id));
    EXPECT_TRUE(command.bench.manager->instance_state(command.kept.id));
    EXPECT_FALSE(fs::exists(ward::core::profile_path(command.bench.data.path, command.gone.id)));
    EXPECT_TRUE(fs::exists(command.gone.install_dir / "Pal" / "Saved" / "world.sav")) << "the install and its saves stay";
    EXPECT_EQ(command.prefs(), std::set<std::string> { command.kept.id.text() });
    EXPECT_EQ(command.bans->cleared, std::vector<std::string> { command.gone.id.text() });
    EXPECT_EQ(command.bench.network->firewall_removes, 1);
    EXPECT_EQ(command.bench.network->unmaps, 1);
    EXPECT_EQ(command.bench.network->forgets, 1) << "the lease record goes once the mapping is gone";
    EXPECT_EQ(command.metrics_rows(command.gone.id), 0u) << "its rows are gone from metrics.db";
    EXPECT_EQ(command.metrics_rows(command.kept.id), 1u) << "the neighbour's stay";
}

TEST(InstanceDelete, a_running_instance_is_stopped_first_and_its_install_left_on_disk)
{
    DeleteCommand command { InstanceState::running(), true };
    auto answer = command.remove();
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_TRUE(command.capture.mentions("delete: stopping the running server first"));
    EXPECT_FALSE(command.bench.manager->instance_state(command.gone.id));
    EXPECT_TRUE(fs::exists(command.gone.install_dir / "Pal" / "Saved" / "world.sav"));
    EXPECT_TRUE(command.capture.mentions(
        fmt::format("instance alpha deleted; its install directory {} was left on disk", command.gone.install_dir.string())));
}

// Each clean-up failing alone costs only its own log line: the command answers null and every other clean-up runs.
TEST(InstanceDelete, one_failing_clean_up_leaves_the_others_done)
{
    struct Case {
        char const* what;
        std::function<void(DeleteCommand&)> break_it;
        char const* warning;
    };
    Case const cases[] {
        { "app.json unreadable", [](DeleteCommand& c) { ward::testing::write_text(c.bench.data / "app.json", "{ not json"); },
            "could not clear the deleted instance's prefs" },
        { "the ban store refuses", [](DeleteCommand& c) { c.bans->fails = true; }, "could not clear the deleted instance's bans" },
        { "the ban job throws", [](DeleteCommand& c) { c.bans->throws = true; }, "bans clear task failed on instance delete" },
        { "metrics.db failed its integrity check", [](DeleteCommand& c) { c.bench.app->metrics->set_integrity_failed(); },
            "could not clear the deleted instance's metrics" },
        { "the router keeps one mapping",
            [](DeleteCommand& c) {
                c.bench.network->unmap_failure = hostwarden::netcfg::UnmapFailure { .surviving_ports = { c.gone.ports.query }, .message = "718 ConflictInMappingEntry" };
            },
            "could not remove all of the deleted instance's UPnP mappings; the lease record is kept so Unmap can still reach them" },
        { "the firewall rules cannot be removed", [](DeleteCommand& c) { c.bench.network->firewall_remove_failure = hostwarden::netcfg::RuleChangeFailure { "could not delete the rules.", "sudo nft ..." }; },
            "firewall_remove on delete failed" },
        { "upnp.json unreadable", [](DeleteCommand& c) { c.bench.network->lease_read_failure = "upnp.json: not JSON"; },
            "the UPnP lease file could not be read; assuming a mapping exists so the unmap is still attempted" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteCommand command;
        c.break_it(command);
        auto answer = command.remove();
        ASSERT_TRUE(answer.ok) << answer.json;
        EXPECT_EQ(answer.json, "null");
        EXPECT_TRUE(command.capture.mentions(c.warning));
        std::string_view const what = c.what;
        if (what != "app.json unreadable") {
            EXPECT_EQ(command.prefs(), std::set<std::string> { command.kept.id.text() });
        }
        if (what != "the ban store refuses" && what != "the ban job throws") {
            EXPECT_EQ(command.bans->cleared, std::vector<std::string> { command.gone.id.text() });
        }
        EXPECT_EQ(command.bench.network->unmaps, 1) << "the unmap is attempted";
        if (what != "the router keeps one mapping") {
            EXPECT_EQ(command.bench.network->forgets, 1);
        } else {
            EXPECT_EQ(command.bench.network->forgets, 0) << "the lease is kept";
            EXPECT_TRUE(command.capture.mentions(std::to_string(command.gone.ports.query)));
        }
        if (what != "metrics.db failed its integrity check") {
            EXPECT_EQ(command.metrics_rows(command.gone.id), 0u);
        }
    }
}

TEST(InstanceDelete, the_cached_rest_client_and_its_admin_password_go_with_the_instance)
{
    DeleteCommand command;
    std::vector<std::string> built_for;
    command.bench.app->rest_client_cache = std::make_shared<RestClientCache>([&](ward::core::InstanceSpec const& spec) {
        built_for.push_back(spec.slug);
        return std::make_shared<ward::testing::FakeControlPlane>();
    });
    std::weak_ptr<ward::core::ControlPlane> gone_client = command.bench.app->rest_client_cache->client_for(command.gone);
    auto const kept_client = command.bench.app->rest_client_cache->client_for(command.kept);
    ASSERT_FALSE(gone_client.expired()) << "the cache keeps the client between roster calls";

    auto answer = command.remove();
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_TRUE(gone_client.expired()) << "nothing holds the deleted instance's client, nor the admin password it was built with";
    EXPECT_EQ(command.bench.app->rest_client_cache->client_for(command.kept), kept_client) << "the neighbour's client stays";
    EXPECT_EQ(built_for, (std::vector<std::string> { "alpha", "beta" }));
}

TEST(InstanceDelete, app_json_is_not_rewritten_when_the_instance_has_no_prefs)
{
    DeleteCommand command;
    ASSERT_TRUE(command.bench.app->settings_store.modify([&](hostwarden::appsettings::AppSettings& settings) { settings.instances.erase(command.gone.id.text()); }));
    auto const app_json = command.bench.data / "app.json";
    auto const before = ward::testing::read_text(app_json);
    struct stat file_before {};
    ASSERT_EQ(::stat(app_json.c_str(), &file_before), 0);
    auto answer = command.remove();
    ASSERT_TRUE(answer.ok) << answer.json;
    struct stat file_after {};
    ASSERT_EQ(::stat(app_json.c_str(), &file_after), 0);
    EXPECT_EQ(file_after.st_ino, file_before.st_ino) << "an atomic rewrite would have put a new file in place";
    EXPECT_EQ(ward::testing::read_text(app_json), before);
    EXPECT_FALSE(command.capture.mentions("could not clear the deleted instance's prefs"));
}

TEST(InstanceDelete, refusals_leave_the_instance_listed)
{
    DeleteCommand command;
    auto owner = ward::instance::WorldOpGuard::claim(command.bench.manager->world_op_state(), command.gone.id);
    ASSERT_TRUE(owner);
    auto refused = command.bench.failure("instance_delete", { { "id", command.gone.id.text() } });
    EXPECT_TRUE(refused.starts_with("instance_delete failed: invalid spec: refusing to delete alpha: a restore, migration, WorldOption repair "
                                    "or backup is writing into this instance's install directory right now"))
        << refused;
    EXPECT_TRUE(command.bench.manager->instance_state(command.gone.id));
    EXPECT_EQ(command.prefs().size(), 2u) << "no clean-up ran";
    EXPECT_EQ(command.bench.network->firewall_removes, 0);

    auto const unknown = ward::core::InstanceId::mint();
    EXPECT_EQ(command.bench.failure("instance_delete", { { "id", unknown.text() } }), "instance_delete failed: invalid spec: unknown instance " + unknown.text());
}

// An actor that does not end after Shutdown (a kill that never returned) keeps its instance: the Timeout sentence,
// cut by the failure text's limit, and the instance still listed.
TEST(InstanceDelete, an_actor_that_never_ends_refuses_the_delete)
{
    auto policy = command_policy();
    policy.actor_exit_wait = 2s; // Waited out: nothing ends this actor.
    UpdateCommandBench bench { {}, policy };
    auto parts = ward::instance::testing::make_handle_parts(InstanceState::stopped());
    auto spec = ward::instance::testing::test_spec(bench.data / "servers" / "alpha");
    {
        auto held = bench.manager->lock_entries();
        held.entries().emplace(spec.id, ward::instance::InstanceEntry { spec, parts.handle }); // Nobody reads its mailbox.
    }
    auto refused = bench.failure("instance_delete", { { "id", spec.id.text() } });
    EXPECT_TRUE(refused.starts_with("instance_delete failed: timed out: delete of alpha was refused: its actor did not finish shutting down within 2s"))
        << refused;
    EXPECT_TRUE(refused.ends_with("  (truncated, see hostwarden.log)"));
    EXPECT_TRUE(bench.manager->instance_state(spec.id)) << "still listed";
}

/// Lets a held firewall apply go on, at the latest when the test ends.
struct ApplyRelease {
    std::promise<void> promise;
    std::shared_future<void> released { promise.get_future().share() };
    bool done { false };
    void go()
    {
        if (!std::exchange(done, true))
            promise.set_value();
    }
    ~ApplyRelease() { go(); }
};

// The delete is under way once its Shutdown reaches the actor, which has not ended yet.
bool delete_under_way(ward::instance::testing::HandleParts& puppet)
{
    return ward::testing::eventually([&] {
        auto taken = puppet.mailbox.try_recv();
        return taken && taken->is<ward::instance::command::Shutdown>();
    });
}

// Every command that reaches an instance whose delete has begun is refused in the operator's words, not the actor's.
TEST(InstanceDelete, commands_sent_while_the_delete_runs_are_refused_naming_what_the_operator_did)
{
    namespace command = ward::instance::command;
    InstanceBench bench;
    auto const spec = bench.spec(1, "delta");
    ASSERT_TRUE(ward::core::save_profile(bench.data.path, spec));
    auto puppet = bench.add_puppet(spec, InstanceState::stopped());
    auto deleting = bench.call_async("instance_delete", id_args(spec));
    ASSERT_TRUE(delete_under_way(puppet));
    struct Case {
        char const* command;
        nlohmann::json args;
        char const* action;
    };
    auto with = [&](char const* key, nlohmann::json value) {
        auto args = id_args(spec);
        args[key] = std::move(value);
        return args;
    };
    Case const cases[] {
        { "instance_start", id_args(spec), "Start" },
        { "instance_stop", id_args(spec), "Stop" },
        { "instance_force_stop", id_args(spec), "Force stop" },
        { "instance_set_auto_restart", with("enabled", false), "Changing automatic restart" },
    };
    for (auto const& c : cases) {
        auto const refused = bench.failure(c.command, c.args);
        EXPECT_EQ(refused, fmt::format("{} failed: invalid spec: {} is not possible while delta is being deleted.", c.command, c.action)) << c.command;
    }
    puppet.mailbox.close();
    auto deleted = deleting.get();
    EXPECT_TRUE(deleted.ok) << deleted.json;
}

// A start and a delete sent together: whichever begins first, no step of the start acts on the deleted instance.
TEST(InstanceDelete, a_start_racing_the_delete_never_acts_on_a_deleted_instance)
{
    namespace command = ward::instance::command;
    {
        SCOPED_TRACE("the delete begins first");
        InstanceBench bench;
        auto const spec = bench.spec(1, "alpha");
        ASSERT_TRUE(ward::core::save_profile(bench.data.path, spec));
        auto puppet = bench.add_puppet(spec, InstanceState::stopped());
        auto deleting = bench.call_async("instance_delete", id_args(spec));
        ASSERT_TRUE(delete_under_way(puppet));
        auto const refused = bench.failure("instance_start", id_args(spec));
        EXPECT_NE(refused.find("instance_start failed: invalid spec: Start is not possible while alpha is being deleted."), std::string::npos) << refused;
        puppet.mailbox.close(); // The actor ends.
        auto deleted = deleting.get();
        ASSERT_TRUE(deleted.ok) << deleted.json;
        EXPECT_EQ(bench.network->firewall_applies, 0) << "no rule for an instance being deleted";
        EXPECT_TRUE(bench.console_lines().empty()) << "no console line for it";
    }
    {
        SCOPED_TRACE("the start begins first");
        InstanceBench bench;
        auto const spec = bench.spec(1, "alpha");
        ASSERT_TRUE(ward::core::save_profile(bench.data.path, spec));
        auto puppet = bench.add_puppet(spec, InstanceState::stopped());
        ApplyRelease release;
        std::atomic<bool> applying { false };
        bench.network->on_apply = [&applying, released = release.released] {
            applying = true;
            released.wait();
        };
        auto starting = bench.call_async("instance_start", id_args(spec));
        ASSERT_TRUE(ward::testing::eventually([&] { return applying.load(); })) << "the start is writing its rules";
        auto const refused = bench.failure("instance_delete", id_args(spec));
        EXPECT_NE(refused.find("refusing to delete alpha: a command sent to it at the same moment"), std::string::npos) << refused;
        release.go();
        auto started = starting.get();
        ASSERT_TRUE(started.ok) << started.json;
        EXPECT_TRUE(ward::testing::eventually([&] {
            auto taken = puppet.mailbox.try_recv();
            return taken && taken->is<command::Start>();
        })) << "the start reached the instance it was sent to";
        EXPECT_TRUE(bench.manager->instance_state(spec.id)) << "which is still registered";
        EXPECT_TRUE(fs::exists(ward::core::profile_path(bench.data.path, spec.id)));
    }
}

} // namespace instance_delete_bodies_test
