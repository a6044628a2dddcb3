#include "actor/actor_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <thread>
#include <ward/instance/manager/instance_world_ops.h>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/same_path.h>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>
#include <ward/testing/eventually.h>
#include <ward/testing/files.h>

namespace ward::instance::registry_tests {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using ward::testing::eventually;

core::InstanceId const first_id = *core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
core::InstanceId const second_id = *core::InstanceId::parse("0190a6b2-7c3f-7000-8000-000000000001");
core::InstanceId const never_id = *core::InstanceId::parse("0190a6b2-7c40-7000-8000-000000000002");

asio::awaitable<void> recording_note_forwarder(NoteForwarderInput input, std::shared_ptr<std::atomic<std::size_t>> seen)
{
    for (;;) {
        auto note = co_await input.notes.recv(); // NB: named first; g++ 12 miscompiles a co_await in a condition.
        if (!note)
            co_return;
        ++*seen;
    }
}

/// A manager over the fakes, on a runtime of its own.
struct ManagerBench {
    ward::testing::TempDir data { "manager-data" };
    ward::testing::TempDir install { "manager-install" };
    std::shared_ptr<ward::testing::FakeSteamOps> steam = std::make_shared<ward::testing::FakeSteamOps>();
    std::shared_ptr<std::atomic<std::size_t>> notes_seen = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<int>> control_planes_built = std::make_shared<std::atomic<int>>(0);
    /// Every control plane the factory builds is this one.
    std::shared_ptr<ward::testing::FakeControlPlane> control = std::make_shared<ward::testing::FakeControlPlane>();
    rt::Runtime runtime { 2 };
    std::shared_ptr<InstanceManager> manager;

    ManagerBench()
    {
        ManagerServices services;
        services.data_root = data.path;
        services.policy = testing::short_policy();
        services.steam = steam;
        services.process_control = std::make_shared<ward::testing::FakeProcessControl>();
        services.control_plane_factory = std::make_shared<ControlFactory const>([built = control_planes_built, control = control](core::InstanceSpec const&) {
            ++*built;
            return control;
        });
        services.notifier = std::make_shared<core::NoopNotifier>();
        services.note_forwarder = [seen = notes_seen](NoteForwarderInput input) { return recording_note_forwarder(std::move(input), seen); };
        manager = std::make_shared<InstanceManager>(runtime.executor(), std::move(services));
    }
    ~ManagerBench()
    {
        manager->tasks().cancel();
        manager->tasks().wait_idle(ward::testing::eventually_budget);
    }

    core::InstanceSpec spec(core::InstanceId id, std::string slug)
    {
        auto spec = testing::test_spec(install.path / slug);
        spec.id = id;
        spec.slug = std::move(slug);
        return spec;
    }
    ActorHandle add(core::InstanceSpec spec, InstanceState initial = InstanceState::stopped())
    {
        auto held = manager->lock_entries();
        auto id = spec.id;
        auto handle = manager->register_instance(held, InstanceRegistration { .spec = spec, .initial_state = std::move(initial) });
        held.entries().emplace(id, InstanceEntry { std::move(spec), handle });
        return handle;
    }
};

TEST(InstanceRegistry, lists_instances_in_id_order_with_their_current_state)
{
    ManagerBench bench;
    EXPECT_TRUE(bench.manager->list_instances().empty());
    bench.add(bench.spec(second_id, "beta"), InstanceState::not_installed());
    bench.add(bench.spec(first_id, "alpha"));
    EXPECT_EQ(*bench.control_planes_built, 2) << "one control plane per registration";

    auto listed = bench.manager->list_instances();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].first.slug, "alpha");
    EXPECT_EQ(listed[0].second, InstanceState::stopped());
    EXPECT_EQ(listed[1].first.slug, "beta");
    EXPECT_EQ(listed[1].second, InstanceState::not_installed());
    EXPECT_EQ(bench.manager->instance_state(second_id), InstanceState::not_installed());
    EXPECT_EQ(bench.manager->instance_spec(first_id)->slug, "alpha");
    EXPECT_EQ(bench.manager->instance_entry(first_id)->spec.slug, "alpha");
}

TEST(InstanceRegistry, every_look_up_of_an_unregistered_id_fails_with_unknown_instance)
{
    ManagerBench bench;
    bench.add(bench.spec(first_id, "alpha"));
    auto const expected = "invalid spec: unknown instance " + never_id.text();
    EXPECT_EQ(bench.manager->instance_entry(never_id).error().text(), expected);
    EXPECT_EQ(bench.manager->actor_handle(never_id).error().text(), expected);
    EXPECT_EQ(bench.manager->instance_spec(never_id).error().text(), expected);
    EXPECT_FALSE(bench.manager->find_instance_spec(never_id));
    EXPECT_FALSE(bench.manager->instance_state(never_id));
}

TEST(InstanceRegistry, an_actors_state_changes_and_notes_reach_the_events_and_the_note_forwarder)
{
    ManagerBench bench;
    auto subscriber = bench.manager->subscribe();
    auto spec = bench.spec(first_id, "alpha");
    ward::testing::write_text(spec.install_dir / "DefaultPalWorldSettings.ini",
        "[/Script/Pal.PalGameWorldSettings]\nOptionSettings=(ServerName=\"Default\",AdminPassword=\"\",PublicPort=8211,"
        "RESTAPIEnabled=False,RESTAPIPort=8212,ServerPlayerMaxNum=32)\n");
    auto handle = bench.add(spec, InstanceState::not_installed());
    ActorCommand install = command::Install {};
    ASSERT_EQ(handle.try_send(install), rt::SendStatus::Sent);

    std::vector<InstanceState> states;
    ASSERT_TRUE(eventually([&] {
        while (auto item = subscriber.try_recv())
            if (auto* event = std::get_if<ManagerEvent>(&*item)) {
                EXPECT_EQ(event->instance, first_id);
                states.push_back(std::get<event::State>(event->kind).state);
            }
        return !states.empty() && states.back() == InstanceState::stopped();
    })) << "the install ends in Stopped; seen: " << (states.empty() ? std::string { "none" } : states.back().text());
    EXPECT_TRUE(eventually([&] { return *bench.notes_seen > 0; })) << "the finished install's note reaches the note forwarder";
}

TEST(InstanceRegistry, the_state_forwarder_ends_with_its_actor)
{
    rt::log::Capture capture;
    ManagerBench bench;
    auto handle = bench.add(bench.spec(first_id, "alpha"));
    {
        auto held = bench.manager->lock_entries();
        held.entries().clear();
    }
    handle = ActorHandle {}; // The last mailbox sender: the actor ends, then its forwarders.
    ASSERT_TRUE(bench.manager->tasks().wait_idle(ward::testing::eventually_budget));
    EXPECT_TRUE(capture.mentions("state forwarder exiting"));
}

TEST(InstanceRegistry, stop_ends_the_managers_own_tasks_and_completes_after_the_last_one)
{
    ManagerBench bench;
    auto handle = bench.add(bench.spec(first_id, "alpha"));
    EXPECT_GE(bench.manager->tasks().active(), 1u) << "the actor and its forwarders run";
    boost::asio::co_spawn(bench.runtime.executor(), bench.manager->stop(), boost::asio::use_future).get();
    EXPECT_EQ(bench.manager->tasks().active(), 0u) << "the stop completed before the last task had ended";
    EXPECT_TRUE(bench.manager->instance_entry(first_id)) << "the registered instance is kept; only its supervision ended";
}

TEST(InstanceRegistry, the_shutdown_budget_is_raised_to_what_a_graceful_stop_may_take)
{
    ManagerBench bench;
    ManagerServices services;
    services.policy = ActorPolicy {}; // The application's values: 120 s + 30 s + 210 s.
    InstanceManager manager { bench.runtime.executor(), std::move(services) };
    struct Case {
        std::chrono::milliseconds requested;
        std::chrono::milliseconds used;
        bool logged;
    };
    for (auto const& c : { Case { 0ms, 360s, true }, Case { 359s, 360s, true }, Case { 360s, 360s, false }, Case { 600s, 600s, false } }) {
        rt::log::Capture capture;
        EXPECT_EQ(manager.apply_shutdown_budget_floor(c.requested), c.used) << c.requested.count();
        EXPECT_EQ(capture.mentions("raising it to the actor policy's floor"), c.logged) << c.requested.count();
    }

    ManagerServices huge;
    huge.policy.exit_timeout = std::chrono::milliseconds::max();
    InstanceManager saturated { bench.runtime.executor(), std::move(huge) };
    EXPECT_EQ(saturated.apply_shutdown_budget_floor(0ms), std::chrono::milliseconds::max());
}

TEST(InstanceRegistry, exit_codes_are_taken_once)
{
    ManagerBench bench;
    EXPECT_FALSE(bench.manager->take_last_exit_code(first_id));
    bench.manager->exit_codes()->remember(first_id, 3);
    bench.manager->exit_codes()->remember(first_id, std::nullopt);
    auto taken = bench.manager->take_last_exit_code(first_id);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, std::nullopt) << "the last exit is kept, even without a code";
    EXPECT_FALSE(bench.manager->take_last_exit_code(first_id));
}

TEST(InstanceRegistry, publish_log_event_reaches_subscribers_even_with_an_empty_text)
{
    ManagerBench bench;
    auto subscriber = bench.manager->subscribe();
    bench.manager->publish_log_event(first_id, "");
    auto item = subscriber.try_recv();
    ASSERT_TRUE(item && std::holds_alternative<ManagerEvent>(*item));
    EXPECT_EQ(std::get<ManagerEvent>(*item).kind, EventKind { event::Log { "" } });
}

class WorldDirs : public ::testing::Test {
protected:
    ward::testing::TempDir install { "world-dirs" };
    fs::path saves() const { return install.path / "Pal" / "Saved" / "SaveGames" / "0"; }
    void make(std::string const& name) { fs::create_directories(saves() / name); }
};

TEST_F(WorldDirs, the_one_live_world_is_found_beside_parked_copies_and_links)
{
    EXPECT_EQ(find_world_dir(install.path).error().text(), fmt::format("invalid spec: {} holds no world directory", saves().string()));
    make("0123456789ABCDEF0123456789ABCDEF");
    make("0123456789ABCDEF0123456789ABCDEF.pre-restore-20250309");
    make(".hidden");
    fs::create_directory_symlink(saves() / "0123456789ABCDEF0123456789ABCDEF", saves() / "LINKED");
    std::ofstream { saves() / "a-file" } << "x";
    EXPECT_EQ(find_world_dir(install.path), saves() / "0123456789ABCDEF0123456789ABCDEF");

    make("FEDCBA9876543210FEDCBA9876543210");
    EXPECT_EQ(find_world_dir(install.path).error().text(),
        fmt::format("invalid spec: {} holds 2 world directories (0123456789ABCDEF0123456789ABCDEF, FEDCBA9876543210FEDCBA9876543210); "
                    "exactly one is expected",
            saves().string()));
}

TEST(PortClaims, refuses_a_port_of_another_instance_and_the_own_query_port)
{
    PortClaims const claims { { 8211, "Beta World" } };
    EXPECT_EQ(check_port_claim(claims, 8211, 27015, "PublicPort").error().text(),
        "invalid spec: PublicPort 8211 is already claimed by the instance Beta World; the save was refused whole rather than leaving two "
        "servers fighting over one port. Pick a different port, or change Beta World first.");
    EXPECT_EQ(check_port_claim(claims, 27015, 27015, "RESTAPIPort").error().text(),
        "invalid spec: RESTAPIPort 27015 is this instance's own Steam query port; nothing was saved");
    EXPECT_TRUE(check_port_claim(claims, 8300, 27015, "PublicPort"));
}

boost::asio::awaitable<std::optional<core::CoreErrorOr<WorldOpGuard>>> instance_world_op(std::shared_ptr<InstanceManager> manager, core::InstanceSpec spec)
{
    co_return co_await begin_instance_world_op(std::move(manager), std::move(spec), "restore");
}

TEST(InstanceRegistry, a_world_operation_on_an_instance_publishes_the_foreign_server_its_probe_finds)
{
    ManagerBench bench;
    auto spec = bench.spec(first_id, "alpha");
    bench.add(spec);
    auto events = bench.manager->subscribe();
    core::ServerInfo info;
    info.worldguid = "FEDCBA9876543210FEDCBA9876543210";
    bench.control->answers.info.push(info);

    auto refused = asio::co_spawn(bench.runtime.executor(), instance_world_op(bench.manager, spec), asio::use_future).get();
    ASSERT_FALSE(*refused);
    EXPECT_TRUE(refused->error().message().starts_with("refusing to restore alpha: something else is already answering"));
    auto item = events.try_recv();
    ASSERT_TRUE(item && std::holds_alternative<ManagerEvent>(*item));
    auto const& event = std::get<ManagerEvent>(*item);
    EXPECT_EQ(event.instance, first_id);
    EXPECT_EQ(std::get<event::ForeignServer>(event.kind), (event::ForeignServer { info.worldguid, false }));

    bench.control->answers.info.set_default(core::fail(core::CoreError::api("connection refused").with_cause(core::ErrorCause::ConnectionRefused)));
    auto granted = asio::co_spawn(bench.runtime.executor(), instance_world_op(bench.manager, spec), asio::use_future).get();
    ASSERT_TRUE(*granted);
    EXPECT_TRUE(bench.manager->world_op_state()->world_op_holds(first_id));

    auto unknown = asio::co_spawn(bench.runtime.executor(), instance_world_op(bench.manager, bench.spec(never_id, "ghost")), asio::use_future).get();
    EXPECT_EQ(unknown->error().text(), "invalid spec: unknown instance " + never_id.text());
}

TEST(SamePath, OneFolderByInodeOrByItsTextWhenAbsent)
{
    ward::testing::TempDir root { "same-path" };
    auto const real = root.path / "servers" / "a";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, root.path / "link");
    EXPECT_TRUE(is_same_path(real, root.path / "link"));
    EXPECT_TRUE(is_same_path(real, root.path / "servers" / "." / "a"));
    EXPECT_FALSE(is_same_path(real, root.path / "servers"));
    EXPECT_TRUE(is_same_path(root.path / "gone" / "x", root.path / "gone" / "x" / ""));
    EXPECT_FALSE(is_same_path(root.path / "gone" / "x", root.path / "gone" / "X")) << "Linux names are case-sensitive";
}

} // namespace
} // namespace ward::instance::registry_tests
