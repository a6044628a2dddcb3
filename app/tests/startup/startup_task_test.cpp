/*
 * Runs the start-up task against a manager whose entries are bare actor handles, and checks what
 * it sends, logs and cleans up. A test fills a StartupBench, builds the input with
 * startup_task_input, and then lets run() drive the task on a manual clock until it ends. What the
 * task sends waits in the mailboxes until the bench moves it into one journal, which is compared
 * with an expected list; warnings are read from a log capture. The input has to be built before an
 * instance is removed or its mailbox closed, because those cases need an input that no longer
 * matches the manager.
 */
#include "manager/scripted_actor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hostwarden/netcfg/network_layer.h>
#include <hostwarden/startup/startup_task.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <ward/instance/manager/registry.h>
#include <ward/instance/manager/routing.h>
#include <ward/rt/log.h>
#include <ward/testing/fake_process_control.h>
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

namespace hostwarden::startup_task_tests {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace core = ward::core;
namespace instance = ward::instance;
namespace fs = std::filesystem;
using instance::ActorCommand;
using instance::InstanceState;

/// The n-th test instance's id; ids of larger n sort later, as in the registry.
core::InstanceId id_of(int n) { return *core::InstanceId::parse(fmt::format("0190a6b2-7c3e-7000-8000-{:012}", n)); }

/// A command as an instance's mailbox held it.
struct Sent {
    core::InstanceId id;
    ActorCommand command;
    // Compares id and command together, so an EXPECT_EQ on two journals also checks order, target
    // instance and payload.
    bool operator==(Sent const&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Sent;
// without it a failed journal comparison would not print readable commands.
void PrintTo(Sent const& sent, std::ostream* out)
{
    *out << sent.id.text() << ' ' << sent.command.name();
    // The payload is printed for this command because two entries can differ in the flag alone, as
    // in "SetAutoRestart on" against "off".
    if (auto const* set = sent.command.get_if<instance::command::SetAutoRestart>())
        *out << '(' << (set->enabled ? "true" : "false") << ')';
}

Sent set_auto_restart(int n, bool enabled) { return { id_of(n), instance::command::SetAutoRestart { enabled } }; }
Sent start(int n) { return { id_of(n), instance::command::Start {} }; }

/// A warning of the start-up task.
struct Warning {
    std::string message;
    // Holds the id's text as logged in the event's `instance` field, not the slug.
    std::string instance;
    std::string error;
    bool operator==(Warning const&) const = default;
};

void PrintTo(Warning const& warning, std::ostream* out) { *out << warning.message << " instance=" << warning.instance << " error=" << warning.error; }

// Warnings are compared as whole strings, so these helpers must match the task's log messages and
// error texts to the letter.
Warning restore_failed(int n, std::string error) { return { "auto-restart preference restore failed", id_of(n).text(), std::move(error) }; }
Warning start_failed(int n, std::string error) { return { "auto-start failed", id_of(n).text(), std::move(error) }; }
// Expected when the manager has no entry for the id, as after remove().
std::string unknown(int n) { return "invalid spec: unknown instance " + id_of(n).text(); }
// Expected when the entry is still there but the receiving end of its mailbox has been closed.
std::string actor_gone(int n) { return "process error: instance " + id_of(n).text() + ": its actor task is no longer running"; }
std::string world_op_refusal(int n)
{
    // This refusal names the instance by slug, so `inst{}` must stay the same as the slug that
    // add() gives.
    return fmt::format("invalid spec: refusing to Start inst{}: a restore, migration, WorldOption repair or backup owns this instance's install directory right now", n);
}

/// The instance's preference in `app.json`'s `instances`.
enum class Saved : std::uint8_t { None, On, Off };
/// What becomes of the instance between the input's build and the task's run.
enum class Fate : std::uint8_t { Stays, RemovedBeforeRun, ActorEnded };

// One instance of a table row. The defaults stand for a Stopped instance without a saved
// preference that stays in place, so a row spells out only what differs.
struct Seat {
    int n;
    InstanceState state { InstanceState::stopped() };
    Saved saved { Saved::None };
    Fate fate { Fate::Stays };
};

/// Awaits the task and answers when (on the test's clock) it ended.
asio::awaitable<ward::rt::Clock::SteadyTime> run_to_end(startup::StartupTaskInput input, ward::rt::Clock* clock)
{
    // The time is read in the same coroutine right after the task ends, so clock steps made later
    // do not count towards it.
    co_await startup::run_startup_task(std::move(input));
    co_return clock->now();
}

/// Takes the mailbox's commands once `delay` has passed, making room for a sender that waits.
asio::awaitable<void> drain_after(ward::rt::Clock* clock, std::chrono::seconds delay, ward::rt::MailboxReceiver<ActorCommand>* mailbox,
    std::vector<ActorCommand>* taken)
{
    co_await clock->wait_for(delay);
    // Nothing suspends inside this loop, so on the single-threaded io_context no other coroutine
    // runs between two takes. A sender waiting for room continues only after the mailbox has been
    // emptied.
    while (auto command = mailbox->try_recv())
        taken->push_back(std::move(*command));
}

/// A manager on one io_context whose entries are bare actor handles: the test reads their mailboxes in place of
/// the actors. Before each Start is judged, the world-operation guard reads every mailbox into the journal, so the
/// journal keeps the order in which the task sent across instances.
struct StartupBench {
    ward::testing::TempDir data { "startup-data" };
    ward::rt::ManualClock clock;
    asio::io_context io;
    ward::rt::log::Capture capture;
    // Instances for which the guard answers that a world operation holds them, which makes their
    // Start fail.
    std::set<core::InstanceId> world_op_owned;
    // Keeps the receiving ends of the mailboxes. A map, so that read_mailboxes() goes through them
    // in id order and references returned by add() survive later additions.
    std::map<core::InstanceId, instance::testing::HandleParts> actors;
    std::vector<Sent> journal;
    // Declared last and so destroyed first, before the io_context whose executor it was given and
    // the members its guard reads through `this`.
    std::shared_ptr<instance::InstanceManager> manager;

    StartupBench()
    {
        instance::ManagerServices services;
        services.data_root = data.path;
        services.process_control = std::make_shared<ward::testing::FakeProcessControl>();
        auto guards = std::make_shared<instance::RoutingGuards>();
        // Reading before answering is what fixes the order. With instances 1 to 3 Stopped, the
        // call for 1 journals the three preferences, the call for 2 journals Start 1, and so on.
        // Read only at the end, the journal would list instance 1's preference and Start before
        // instance 2's preference.
        guards->world_op_holds = [this](core::InstanceId id) {
            read_mailboxes();
            return world_op_owned.contains(id);
        };
        services.routing_guards = std::move(guards);
        manager = std::make_shared<instance::InstanceManager>(io.get_executor(), std::move(services));
    }
    // The guard holds `this`, so a copy of the bench would share a guard that still points at the
    // first one.
    StartupBench(StartupBench const&) = delete;
    StartupBench& operator=(StartupBench const&) = delete;

    // Puts a copy of the handle into the manager's entry and keeps the parts, mailbox included, in
    // `actors`. What the manager sends to this id can therefore be read by the test.
    instance::testing::HandleParts& add(int n, InstanceState state)
    {
        core::InstanceSpec spec;
        spec.id = id_of(n);
        spec.slug = fmt::format("inst{}", n);
        spec.name = fmt::format("Instance {}", n);
        auto parts = instance::testing::make_handle_parts(std::move(state), spec);
        {
            // The inner scope gives the entries back as soon as the insertion is done.
            auto held = manager->lock_entries();
            held.entries().emplace(spec.id, instance::InstanceEntry { spec, parts.handle });
        }
        return actors.insert_or_assign(spec.id, std::move(parts)).first->second;
    }
    // Drops the manager's entry but leaves the mailbox in `actors`, so a command that still
    // reached it would show up in the journal.
    void remove(int n)
    {
        auto held = manager->lock_entries();
        held.entries().erase(id_of(n));
    }
    // Within one mailbox the sending order is kept, while commands sent to different instances
    // between two passes come out in id order. Only a pass in between shows that one came before
    // the other.
    void read_mailboxes()
    {
        for (auto& [id, parts] : actors)
            while (auto command = parts.mailbox.try_recv())
                journal.push_back({ id, std::move(*command) });
    }
    ward::rt::Clock::SteadyTime run(startup::StartupTaskInput input)
    {
        auto ended = instance::testing::drive(io, clock, 1s, run_to_end(std::move(input), &clock));
        // No guard call follows the last Start, so it is collected here; with auto-start off, this
        // pass also picks up the preferences.
        read_mailboxes();
        return ended;
    }
    std::vector<Warning> warnings() const
    {
        std::vector<Warning> warnings;
        // Takes only events logged under this target. One at a level other than Warn fails the
        // test but is still listed, so the comparison shows its text.
        for (auto const& event : capture.events_for("hostwarden_lib")) {
            EXPECT_EQ(event.level, ward::rt::log::Level::Warn) << event.message;
            warnings.push_back({ event.message, event.field("instance"), event.field("error") });
        }
        return warnings;
    }
};

TEST(StartupTask, restores_every_preference_before_it_starts_the_stopped_instances_and_logs_each_failure)
{
    struct Case {
        char const* what;
        std::vector<Seat> seats;
        bool auto_start;
        // Test numbers, not ids. With 1 to 3 Stopped and { 2 } here, the guard refuses 2: the
        // journal gets Start 1 and Start 3, and one "auto-start failed" warning names 2.
        std::set<int> world_op_owned;
        std::vector<Sent> sent;
        std::vector<Warning> warnings;
    };
    Case const cases[] {
        { "no instances", {}, true, {}, {}, {} },
        { "auto-start off: preferences only",
            { { 1, InstanceState::stopped(), Saved::On }, { 2, InstanceState::stopped(), Saved::Off } }, false, {},
            { set_auto_restart(1, true), set_auto_restart(2, false) }, {} },
        { "every preference goes out before the first Start; none saved means on, a saved off stays off",
            { { 1, InstanceState::stopped() }, { 2, InstanceState::stopped(), Saved::Off }, { 3, InstanceState::stopped(), Saved::On } }, true, {},
            { set_auto_restart(1, true), set_auto_restart(2, false), set_auto_restart(3, true), start(1), start(2), start(3) }, {} },
        { "a reattached running server is left alone",
            { { 1, InstanceState::running() }, { 2, InstanceState::stopped() } }, true, {},
            { set_auto_restart(1, true), set_auto_restart(2, true), start(2) }, {} },
        { "only an instance exactly Stopped is started",
            { { 1, InstanceState::not_installed() }, { 2, InstanceState::installing() }, { 3, InstanceState::starting() },
                { 4, InstanceState::stopping(instance::StopPhase::Saving) }, { 5, InstanceState::crashed(2) }, { 6, InstanceState::crash_loop() },
                { 7, InstanceState::updating(instance::UpdatePhase::SteamCmd) }, { 8, InstanceState::broken("the server files are missing") },
                { 9, InstanceState::running(instance::Health::Degraded) }, { 10, InstanceState::stopped() } },
            true, {},
            { set_auto_restart(1, true), set_auto_restart(2, true), set_auto_restart(3, true), set_auto_restart(4, true), set_auto_restart(5, true),
                set_auto_restart(6, true), set_auto_restart(7, true), set_auto_restart(8, true), set_auto_restart(9, true), set_auto_restart(10, true),
                start(10) },
            {} },
        { "of three Stopped the refused second is logged and the third still started",
            { { 1, InstanceState::stopped() }, { 2, InstanceState::stopped() }, { 3, InstanceState::stopped() } }, true, { 2 },
            { set_auto_restart(1, true), set_auto_restart(2, true), set_auto_restart(3, true), start(1), start(3) },
            { start_failed(2, world_op_refusal(2)) } },
        { "an instance removed after the input was built fails its restore and is not seen by the auto-start",
            { { 1, InstanceState::stopped(), Saved::Off, Fate::RemovedBeforeRun }, { 2, InstanceState::stopped() } }, true, {},
            { set_auto_restart(2, true), start(2) }, { restore_failed(1, unknown(1)) } },
        { "an instance whose actor has ended fails its restore and its Start",
            { { 1, InstanceState::stopped(), Saved::None, Fate::ActorEnded }, { 2, InstanceState::stopped() } }, true, {},
            { set_auto_restart(2, true), start(2) }, { restore_failed(1, actor_gone(1)), start_failed(1, actor_gone(1)) } },
    };
    for (auto const& c : cases) {
        // A new bench for each row, so that no entry, journal line or captured warning carries
        // over to the next.
        StartupBench bench;
        appsettings::AppSettings settings;
        settings.auto_start_servers = c.auto_start;
        settings.keep_last = 7;
        for (auto const& seat : c.seats) {
            bench.add(seat.n, seat.state);
            // None leaves the instance out of `settings.instances` altogether, which is a
            // different case from a saved off: the expected command is then `true`.
            if (seat.saved != Saved::None) {
                appsettings::InstancePrefs prefs;
                prefs.auto_restart = seat.saved == Saved::On;
                settings.instances[id_of(seat.n).text()] = prefs;
            }
        }
        for (int n : c.world_op_owned)
            bench.world_op_owned.insert(id_of(n));

        // Built before the fates below are applied. A removed instance is thus still in the input
        // and fails its restore, but gets no second warning, since auto-start looks at the
        // manager's entries during the run.
        auto input = startup::startup_task_input(bench.manager, settings, bench.data.path);
        for (auto const& seat : c.seats) {
            if (seat.fate == Fate::RemovedBeforeRun)
                bench.remove(seat.n);
            // The entry stays in the manager, so both the restore and the Start are tried, and
            // each logs its own warning.
            if (seat.fate == Fate::ActorEnded)
                bench.actors.at(id_of(seat.n)).mailbox.close();
        }
        bench.run(std::move(input));

        EXPECT_EQ(bench.journal, c.sent) << c.what;
        EXPECT_EQ(bench.warnings(), c.warnings) << c.what;
        auto const context = bench.manager->schedule_context()->read();
        // No backup folder is configured in these rows, so the task is expected to publish
        // `backups` under the data root, even in the row without instances.
        EXPECT_EQ(context.backup_root, bench.data.path / "backups") << c.what;
        EXPECT_EQ(context.keep_last, 7u) << c.what;
    }
}

TEST(StartupTask, the_input_carries_the_loaded_settings_and_a_configured_backup_folder)
{
    StartupBench bench;
    // Added in reverse, so that the id order expected below cannot come from the order of
    // insertion.
    bench.add(2, InstanceState::stopped());
    bench.add(1, InstanceState::running());
    appsettings::AppSettings settings;
    settings.backup_root = "/srv/backups";
    settings.keep_last = 3;
    settings.auto_start_servers = true;

    auto input = startup::startup_task_input(bench.manager, settings, bench.data.path);
    // Neither instance has a saved preference, hence `true` for both; the running one is included
    // as well.
    EXPECT_EQ(input.auto_restart, (std::vector<std::pair<core::InstanceId, bool>> { { id_of(1), true }, { id_of(2), true } })) << "id order";
    EXPECT_EQ(input.backup_root, fs::path { "/srv/backups" });
    EXPECT_EQ(input.keep_last, 3u);
    EXPECT_EQ(input.auto_start, startup::AutoStart::On);
    EXPECT_EQ(input.manager, bench.manager);

    // The input is moved from here on, so its fields are checked above and the folder is then read
    // back from the manager's schedule context.
    bench.run(std::move(input));
    EXPECT_EQ(bench.manager->schedule_context()->read().backup_root, fs::path { "/srv/backups" });
}

// Once the backup folder is known, the partial archives interrupted backups left are removed; finished
// archives and another instance's partial ones stay.
TEST(StartupTask, removes_the_partial_archives_of_interrupted_backups)
{
    StartupBench bench;
    bench.add(1, InstanceState::stopped());
    // A directory outside the data root, so the cleanup has to follow the configured folder and
    // not the default one.
    ward::testing::TempDir backups { "startup-backups" };
    // The subfolder is the slug that add() gave instance 1.
    auto const folder = backups.path / "inst1";
    auto const partial = folder / fmt::format("hostwarden_inst1_x.zip.{}.part", id_of(1).text());
    auto const finished = folder / "hostwarden_inst1_x.zip";
    // Lies in instance 1's folder but carries the id of instance 2. A cleanup that went by folder
    // and `.part` alone would remove it too.
    auto const others = folder / fmt::format("hostwarden_inst1_y.zip.{}.part", id_of(2).text());
    for (auto const& file : { partial, finished, others })
        ward::testing::write_text(file, "archive bytes");
    appsettings::AppSettings settings;
    settings.backup_root = backups.path.string();

    bench.run(startup::startup_task_input(bench.manager, settings, bench.data.path));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(fs::exists(finished));
    EXPECT_TRUE(fs::exists(others));
}

/// A network layer that only counts the retries of unmaps left for later.
class RetryCountingNetwork final : public netcfg::NetworkLayer {
public:
    // Atomic, so the count holds whichever thread the retry is called from.
    std::atomic<int> retries { 0 };

    // From here to the retry, the overrides give fixed answers and record nothing; they exist
    // because the interface demands them.
    ward::rt::ErrorOr<asio::ip::address> local_lan_address() override { return asio::ip::make_address("192.168.1.20"); }
    std::expected<void, netcfg::RuleChangeFailure> apply_firewall_rules(core::InstanceSpec) override { return {}; }
    std::expected<void, netcfg::RuleChangeFailure> remove_firewall_rules(core::InstanceSpec const&) override { return {}; }
    types::FirewallStatusDto firewall_status(core::InstanceSpec const&) override { return { types::FirewallStatus::Unknown, std::nullopt }; }
    std::expected<void, std::string> map_upnp_ports(core::InstanceSpec, std::function<std::optional<core::InstanceSpec>()>) override { return {}; }
    types::UpnpStatusDto upnp_status(std::string const&, std::optional<core::InstanceSpec> const&) override { return {}; }
    std::expected<bool, std::string> upnp_lease_recorded(std::string const&) override { return false; }
    asio::awaitable<std::expected<void, netcfg::UnmapFailure>> unmap_upnp_ports(core::InstanceSpec) override { co_return std::expected<void, netcfg::UnmapFailure> {}; }
    std::expected<void, std::string> forget_upnp_lease(std::string const&) override { return {}; }
    void retry_pending_unmaps() override { ++retries; }
};

// The unmaps an unreachable router left for later are retried once per start, after the starts are queued.
TEST(StartupTask, retries_the_unmaps_a_router_was_gone_for_once_after_the_starts)
{
    StartupBench bench;
    bench.add(1, InstanceState::stopped());
    appsettings::AppSettings settings;
    settings.auto_start_servers = true;
    auto network = std::make_shared<RetryCountingNetwork>();
    auto input = startup::startup_task_input(bench.manager, settings, bench.data.path);
    // startup_task_input takes no network, so it is set on the finished input. The test keeps its
    // own shared pointer to read the count after the input has been moved away.
    input.network = network;

    bench.run(std::move(input));
    EXPECT_EQ(network->retries.load(), 1);
    EXPECT_EQ(bench.journal, (std::vector<Sent> { set_auto_restart(1, true), start(1) }));
}

TEST(StartupTask, a_full_mailbox_is_waited_on_without_a_warning)
{
    StartupBench bench;
    // The reference stays valid across the next add(), because inserting into a std::map does not
    // move its elements.
    auto& first = bench.add(1, InstanceState::running());
    bench.add(2, InstanceState::running());
    // Fills the mailbox to exactly its capacity, so the task's first send finds no room. The
    // filler is a command the task is not expected to send, which keeps it apart from the
    // journal's.
    for (std::size_t i = 0; i < instance::mailbox_capacity; ++i)
        ASSERT_EQ(first.handle.try_send(instance::command::SetRssThreshold { 4096 }), ward::rt::SendStatus::Sent);
    std::vector<ActorCommand> drained;
    auto const began = bench.clock.now();
    // Spawned before run(), because the manual clock this wait depends on moves only while the
    // bench drives it. The coroutine holds pointers to the clock, the mailbox and `drained`, which
    // outlive the run.
    asio::co_spawn(bench.io, drain_after(&bench.clock, 5s, &first.mailbox, &drained), asio::detached);

    auto input = startup::startup_task_input(bench.manager, appsettings::AppSettings {}, bench.data.path);
    auto const ended = bench.run(std::move(input));

    // Exactly the fillers: the waiting preference arrives after the drain and is left for the
    // journal.
    EXPECT_EQ(drained.size(), instance::mailbox_capacity) << "the actor took what the mailbox held";
    EXPECT_EQ(bench.journal, (std::vector { set_auto_restart(1, true), set_auto_restart(2, true) })) << "sent once there was room";
    // The mailbox stays full until 5 s have passed, so a task that gave up or skipped the instance
    // would end sooner.
    EXPECT_GE(ended - began, 5s) << "the task waited for room";
    EXPECT_EQ(bench.warnings(), std::vector<Warning> {});
}

} // namespace
} // namespace hostwarden::startup_task_tests
