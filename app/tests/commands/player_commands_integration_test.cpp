// The player commands through the real dispatcher against the fake game server, over a real bans.db.

#include "commands/bench_support.h"
#include "fake_server.h"
#include "manager/scripted_actor.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <hostwarden/commands/command_list.h>
#include <hostwarden/commands/rest_client_cache.h>
#include <hostwarden/events/event_bus.h>
#include <hostwarden/startup/app_state.h>
#include <nlohmann/json.hpp>
#include <ward/api/rest_client.h>
#include <ward/core/bans/ban_store.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>
#include <ward/testing/fake_process_control.h>
#include <ward/testing/temp_dir.h>
#include <ward/testing/eventually.h>

namespace player_commands_tests {
namespace {

using namespace std::chrono_literals;
using namespace hostwarden::commands;
using namespace hostwarden::commands::testing;
namespace bans = ward::core::bans;
namespace core = ward::core;
namespace events = hostwarden::events;
namespace instance = ward::instance;
using instance::InstanceState;

/// What a bench changes from the defaults. A request to the fake server ends with its answer, so the budgets are the
/// shared one; a test of a hung request sets its own.
struct Setup {
    std::string faults {};
    std::chrono::milliseconds control_budget { ward::testing::eventually_budget };
    std::chrono::milliseconds roster_budget { ward::testing::eventually_budget };
    std::size_t console_capacity { events::event_queue_capacity };
};

ward::core::ControlPlaneHandle rest_client(core::InstanceSpec const& spec, std::chrono::milliseconds budget)
{
    return std::make_shared<ward::api::RestClient>(spec.ports.rest, spec.admin_password,
                                                   ward::api::RestProfile { .timeout = budget, .poll = false, .retry_delay = 50ms });
}

// One fake server, a manager that knows it as `alpha` (Running, an actor the test plays), and the application state
// over a fresh bans.db. The factories count the clients they build: a command that built none sent no request.
struct PlayerBench {
    ward::api::testing::FakeServer server;
    ward::testing::TempDir data { "player-commands-data" };
    ward::rt::Runtime runtime { 2 };
    std::shared_ptr<std::atomic<int>> control_clients = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> roster_clients = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<instance::InstanceManager> manager;
    std::shared_ptr<hostwarden::startup::AppState> state;
    std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(runtime.executor());
    std::optional<ward::rt::MailboxReceiver<events::UiEvent>> console;
    std::unique_ptr<Dispatcher> dispatcher;
    std::vector<instance::testing::HandleParts> puppets;
    core::InstanceSpec spec;

    explicit PlayerBench(Setup setup = {})
        : server(setup.faults)
    {
        instance::ManagerServices services;
        services.data_root = data.path;
        services.process_control = std::make_shared<ward::testing::FakeProcessControl>();
        services.control_plane_factory = std::make_shared<instance::ControlFactory const>(
            [count = control_clients, budget = setup.control_budget](core::InstanceSpec const& spec) {
                ++*count;
                return rest_client(spec, budget);
            });
        services.notifier = std::make_shared<core::NoopNotifier>();
        manager = std::make_shared<instance::InstanceManager>(runtime.executor(), std::move(services));
        spec = add("alpha", InstanceState::running());

        auto store = bans::open_ban_store(data / "bans.db");
        EXPECT_TRUE(store) << store.error().text();
        state = std::make_shared<hostwarden::startup::AppState>(hostwarden::startup::AppState {
            .settings_store = hostwarden::appsettings::AppSettingsStore { data / "app.json" },
            .data_root = data.path,
            .manager = manager,
            .notifier = {},
            .steam = {},
            .create_lock = {},
            .launch_at_login = {},
            .file_manager = {},
            .bans = *store,
            .ban_store = *store,
            .rest_client_cache = std::make_shared<RestClientCache>([count = roster_clients, budget = setup.roster_budget](core::InstanceSpec const& spec) {
                ++*count;
                return rest_client(spec, budget);
            }),
        });
        auto [sender, receiver] = ward::rt::make_mailbox<events::UiEvent>(setup.console_capacity);
        bus->event_queue = std::move(sender);
        bus->outlet = std::make_shared<events::BatchOutlet>();
        console.emplace(std::move(receiver));
        auto managed = std::make_shared<StateMap>();
        managed->manage(state);
        managed->manage(bus);
        dispatcher = std::make_unique<Dispatcher>(command_list(), runtime.executor(), managed);
    }

    ~PlayerBench()
    {
        dispatcher->stop(ward::testing::eventually_budget);
        manager->tasks().cancel();
        manager->tasks().wait_idle(ward::testing::eventually_budget);
    }

    core::InstanceSpec add(std::string slug, InstanceState initial)
    {
        core::InstanceSpec added;
        added.id = core::InstanceId::mint();
        added.name = slug;
        added.slug = std::move(slug);
        added.install_dir = server.install.path;
        added.admin_password = server.password;
        added.ports = { 0, 0, server.rest_port };
        puppets.push_back(instance::testing::make_handle_parts(std::move(initial), added));
        auto held = manager->lock_entries();
        held.entries().insert_or_assign(added.id, instance::InstanceEntry { added, puppets.back().handle });
        return added;
    }

    Answer call(std::string const& name, nlohmann::json args) { return await_call(*dispatcher, name, std::move(args)); }
    nlohmann::json value(std::string const& name, nlohmann::json args) { return answer_value(name, call(name, std::move(args))); }
    std::string failure(std::string const& name, nlohmann::json args) { return failure_text(name, call(name, std::move(args))); }
    nlohmann::json on_alpha(nlohmann::json extra = nlohmann::json::object())
    {
        extra["id"] = spec.id.text();
        return extra;
    }

    std::vector<bans::BanRecord> rows() { return *bans::list_bans(*state->ban_store, spec.id); }
    std::vector<events::UiEvent> console_lines()
    {
        std::vector<events::UiEvent> lines;
        while (auto line = console->try_recv())
            lines.push_back(std::move(*line));
        return lines;
    }
    /// The one console line, as command and detail; a missing or second line fails the test.
    std::pair<std::string, std::string> only_command_line()
    {
        auto lines = console_lines();
        EXPECT_EQ(lines.size(), 1u);
        if (lines.empty())
            return {};
        auto const* line = std::get_if<events::kind::Command>(&lines[0].kind);
        EXPECT_TRUE(line);
        return line ? std::pair { line->command, line->detail } : std::pair<std::string, std::string> {};
    }
};

constexpr std::string_view roster = "players=Ann/p-ann/steam_ann/12.7/\"31.9\";Cross/p-cross//\"12.7\"/31.9;Loading/0000/0000/-1/x";

TEST(PlayerCommands, a_stopped_or_busy_instance_is_refused_before_any_request)
{
    PlayerBench bench;
    std::vector<std::pair<InstanceState, std::string>> const cases {
        { InstanceState::stopped(), "Stopped" },
        { InstanceState::starting(), "Starting" },
        { InstanceState::crashed(2), "Crashed { attempt: 2 }" },
        { InstanceState::crash_loop(), "CrashLoop" },
        { InstanceState::broken("the install folder is gone"), "Broken { reason: \"the install folder is gone\" }" },
        { InstanceState::stopping(instance::StopPhase::Saving), InstanceState::stopping(instance::StopPhase::Saving).text() },
        { InstanceState::updating(instance::UpdatePhase::SteamCmd), InstanceState::updating(instance::UpdatePhase::SteamCmd).text() },
    };
    for (auto const& [initial, shown] : cases) {
        SCOPED_TRACE(shown);
        auto const other = bench.add("beta", initial);
        EXPECT_EQ(bench.failure("save_world", { { "id", other.id.text() } }),
                  fmt::format("save_world failed: instance beta is not running, it is {}; its REST API cannot answer", shown));
    }
    EXPECT_EQ(bench.failure("players_list", { { "id", core::InstanceId::mint().text() } }), "players_list failed: unknown instance");
    EXPECT_EQ(*bench.control_clients, 0) << "no REST client was even built";
    EXPECT_TRUE(bench.console_lines().empty());

    auto const degraded = bench.add("gamma", InstanceState::running(instance::Health::Degraded));
    EXPECT_EQ(bench.value("save_world", { { "id", degraded.id.text() } }), nullptr);
}

TEST(PlayerCommands, the_player_list_shows_ids_and_figures_as_the_window_reads_them)
{
    PlayerBench bench { { .faults = std::string { roster } } };
    auto const list = bench.value("players_list", bench.on_alpha());
    EXPECT_EQ(list, nlohmann::json::parse(R"([
        {"name":"Ann","userid":"steam_ann","playerid":"p-ann","level":12,"ping":31.9},
        {"name":"Cross","userid":"","playerid":"p-cross","level":12,"ping":31.9},
        {"name":"Loading","userid":"","playerid":"","level":null,"ping":null}])"));

    PlayerBench empty;
    EXPECT_EQ(empty.value("players_list", empty.on_alpha()), nlohmann::json::array());
}

TEST(PlayerCommands, a_kick_sends_the_id_and_message_as_given)
{
    PlayerBench bench { { .faults = std::string { roster } } };
    EXPECT_EQ(bench.failure("player_kick", bench.on_alpha({ { "userid", " \t " }, { "message", "" } })),
              "player_kick failed: `userid` must not be empty");
    EXPECT_EQ(*bench.control_clients, 0);
    auto const spaced = bench.failure("player_kick", bench.on_alpha({ { "userid", " steam_ann " }, { "message", "" } }));
    EXPECT_TRUE(spaced.starts_with("player_kick failed: api error: server returned HTTP 400")) << spaced << " (the spaces reached the server)";
    EXPECT_EQ(bench.value("player_kick", bench.on_alpha({ { "userid", "steam_ann" }, { "message", "" } })), nullptr);
    EXPECT_TRUE(bench.server.wait_for_output("Ann was kicked."));
    EXPECT_TRUE(bench.console_lines().empty());
}

TEST(PlayerCommands, a_ban_is_recorded_with_the_name_the_roster_knew)
{
    PlayerBench bench { { .faults = std::string { roster } } };
    ward::rt::log::Capture log;
    struct Case {
        std::string userid;
        std::string name;
    };
    // Online by user id, online crossplay by player id, offline.
    for (auto const& c : std::vector<Case> { { "steam_ann", "Ann" }, { "p-cross", "Cross" }, { "steam_gone", "" } }) {
        SCOPED_TRACE(c.userid);
        EXPECT_EQ(bench.value("player_ban", bench.on_alpha({ { "userid", c.userid }, { "message", "griefing" } })), nullptr);
        auto const rows = bench.rows();
        ASSERT_FALSE(rows.empty());
        auto const row = std::ranges::find(rows, c.userid, &bans::BanRecord::userid);
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->name, c.name);
        EXPECT_EQ(row->reason, "griefing");
        EXPECT_EQ(bench.only_command_line(), (std::pair<std::string, std::string> { "ban", c.userid }));
    }
    EXPECT_TRUE(bench.server.wait_for_output("Banned user id steam_gone."));
    EXPECT_EQ(*bench.roster_clients, 1) << "the roster client is kept";
    EXPECT_EQ(*bench.control_clients, 3) << "each ban is sent by a fresh client";
    EXPECT_FALSE(log.mentions(bench.server.password)) << "no log line carries the admin password";

    auto const listed = bench.value("bans_list", bench.on_alpha());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].size(), 4u);
    EXPECT_TRUE(listed[0].at("at_ms").is_number_float() || listed[0].at("at_ms").is_number());
}

TEST(PlayerCommands, ids_and_reasons_the_ban_list_could_not_keep_whole_are_refused_before_any_request)
{
    PlayerBench bench { { .faults = std::string { roster } } };
    using namespace std::string_literals;
    std::string accent;
    for (int i = 0; i < 513; ++i)
        accent += "\xC3\xA9";
    struct Case {
        char const* command;
        std::string userid;
        std::optional<std::string> message;
        std::string failure;
    };
    std::vector<Case> const cases {
        { "player_ban", "steam_nul\0x"s, "griefing", "player_ban failed: `userid` holds the control or text-direction character U+0000, which no player's id holds" },
        { "player_ban", "steam\xE2\x80\xAE" "nna", "griefing",
          "player_ban failed: `userid` holds the control or text-direction character U+202E, which no player's id holds" },
        { "player_unban", "steam_ann\x01", std::nullopt,
          "player_unban failed: `userid` holds the control or text-direction character U+0001, which no player's id holds" },
        { "player_kick", "steam\nann", "", "player_kick failed: `userid` holds the control or text-direction character U+000A, which no player's id holds" },
        { "player_ban", std::string(129, 'x'), "", "player_ban failed: `userid` is 129 characters long; a player's id holds at most 128" },
        { "player_ban", "steam_ann", std::string(1 << 20, 'r'),
          "player_ban failed: the ban reason (`message`) is 1048576 characters long; it may hold at most 512" },
        { "player_ban", "steam_ann", accent, "player_ban failed: the ban reason (`message`) is 513 characters long; it may hold at most 512" },
    };
    for (auto const& c : cases) {
        auto args = bench.on_alpha({ { "userid", c.userid } });
        if (c.message)
            args["message"] = *c.message;
        EXPECT_EQ(bench.failure(c.command, args), c.failure) << c.command;
    }
    EXPECT_EQ(*bench.control_clients, 0) << "nothing reached the server";
    EXPECT_TRUE(bench.rows().empty());

    // At the limits, the id and the reason are banned and recorded whole.
    std::string const reason = accent.substr(2);
    std::string const userid(128, 'y');
    EXPECT_EQ(bench.value("player_ban", bench.on_alpha({ { "userid", userid }, { "message", reason } })), nullptr);
    auto const rows = bench.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].userid, userid);
    EXPECT_EQ(rows[0].reason, reason);
}

TEST(PlayerCommands, a_roster_that_times_out_does_not_stop_the_ban)
{
    // The roster request is held unanswered for good, the ban itself answered at once.
    PlayerBench bench { { .faults = std::string { roster } + "\nhang_requests=players", .roster_budget = 50ms } };
    EXPECT_EQ(bench.value("player_ban", bench.on_alpha({ { "userid", "steam_ann" }, { "message", "" } })), nullptr);
    EXPECT_EQ(bench.rows(), (std::vector<bans::BanRecord> { { "steam_ann", "", "", bench.rows().at(0).at_ms } }));
}

TEST(PlayerCommands, a_refused_ban_records_nothing_and_writes_no_line)
{
    PlayerBench bench { { .faults = "password=reject_all" } };
    auto const refused = bench.failure("player_ban", bench.on_alpha({ { "userid", "steam_ann" }, { "message", "" } }));
    EXPECT_TRUE(refused.starts_with("player_ban failed: ")) << refused;
    EXPECT_TRUE(bench.rows().empty());
    EXPECT_TRUE(bench.console_lines().empty());
}

TEST(PlayerCommands, a_ban_the_store_cannot_record_still_succeeds_with_a_warning)
{
    PlayerBench bench;
    bench.state->ban_store->fail_record_step_for_tests(bans::RecordStep::Upsert);
    ward::rt::log::Capture log;
    EXPECT_EQ(bench.value("player_ban", bench.on_alpha({ { "userid", "steam_ann" }, { "message", "" } })), nullptr);
    auto const warnings = log.events_for("hostwarden_lib::commands");
    ASSERT_EQ(std::ranges::count(warnings, std::string { "the ban succeeded but could not be recorded" }, &ward::rt::log::Event::message), 1);
    EXPECT_EQ(bench.only_command_line(), (std::pair<std::string, std::string> { "ban", "steam_ann" }));
    bench.state->ban_store->fail_record_step_for_tests(std::nullopt);
    EXPECT_TRUE(bench.rows().empty());
}

TEST(PlayerCommands, an_unban_clears_the_row_also_when_the_server_says_not_banned)
{
    PlayerBench bench;
    ASSERT_TRUE(bans::record_ban(*bench.state->ban_store, bench.spec.id, "steam_phantom", "Ghost", ""));
    ward::rt::log::Capture log;
    EXPECT_EQ(bench.value("player_unban", bench.on_alpha({ { "userid", "steam_phantom" } })), nullptr);
    EXPECT_TRUE(bench.rows().empty());
    auto const infos = log.events_for("hostwarden_lib::commands");
    auto const info = std::ranges::find(infos, std::string { "the server says this player is not banned; clearing the local row anyway" },
                                        &ward::rt::log::Event::message);
    ASSERT_NE(info, infos.end());
    EXPECT_TRUE(info->field("error").contains("server returned HTTP 404")) << info->field("error");
    EXPECT_EQ(bench.only_command_line(), (std::pair<std::string, std::string> { "unban", "steam_phantom" }));

    // Banned on the server without a row here: the unban goes through and deleting nothing is fine.
    ASSERT_EQ(bench.value("player_ban", bench.on_alpha({ { "userid", "steam_real" }, { "message", "" } })), nullptr);
    ASSERT_EQ(bans::delete_ban(*bench.state->ban_store, bench.spec.id, "steam_real"), true);
    (void)bench.console_lines();
    EXPECT_EQ(bench.value("player_unban", bench.on_alpha({ { "userid", "steam_real" } })), nullptr);
    EXPECT_TRUE(bench.server.wait_for_output("Unbanned user id steam_real."));
    EXPECT_EQ(bench.only_command_line(), (std::pair<std::string, std::string> { "unban", "steam_real" }));
}

TEST(PlayerCommands, an_unban_the_server_refuses_keeps_the_row)
{
    PlayerBench bench { { .faults = "password=reject_all" } };
    ASSERT_TRUE(bans::record_ban(*bench.state->ban_store, bench.spec.id, "steam_ann", "Ann", ""));
    auto const refused = bench.failure("player_unban", bench.on_alpha({ { "userid", "steam_ann" } }));
    EXPECT_TRUE(refused.starts_with("player_unban failed: ")) << refused;
    EXPECT_EQ(bench.rows().size(), 1u);
    EXPECT_TRUE(bench.console_lines().empty());
}

TEST(PlayerCommands, a_broadcast_goes_out_as_typed_and_answers_even_when_the_console_is_full)
{
    PlayerBench bench { { .console_capacity = 1 } };
    EXPECT_EQ(bench.failure("server_broadcast", bench.on_alpha({ { "message", " \t" } })), "server_broadcast failed: `message` must not be empty");
    EXPECT_EQ(bench.value("server_broadcast", bench.on_alpha({ { "message", "  restart soon  " } })), nullptr);
    EXPECT_TRUE(bench.server.wait_for_output("  restart soon  "));
    // The one slot is taken now: the next line is dropped, the command still answers.
    EXPECT_EQ(bench.value("server_broadcast", bench.on_alpha({ { "message", "again" } })), nullptr);
    EXPECT_EQ(bench.only_command_line(), (std::pair<std::string, std::string> { "broadcast", "  restart soon  " }));
}

TEST(PlayerCommands, a_save_marks_the_console_only_when_the_server_saved)
{
    PlayerBench bench;
    EXPECT_EQ(bench.value("save_world", bench.on_alpha()), nullptr);
    auto const lines = bench.console_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<events::kind::WorldSaved>(lines[0].kind));
    EXPECT_TRUE(bench.server.has_level_save());

    PlayerBench slow { { .faults = "hang_requests=save", .control_budget = 100ms } };
    // A write past its budget may or may not have happened; the client says so rather than "timed out".
    EXPECT_EQ(slow.failure("save_world", slow.on_alpha()),
              "save_world failed: api error: server write outcome is unknown; check server state before retrying");
    EXPECT_TRUE(slow.console_lines().empty());
}

TEST(PlayerCommands, the_game_version_is_asked_of_the_server_every_time)
{
    PlayerBench bench { { .faults = "version=v0.6.3.90259" } };
    EXPECT_EQ(bench.value("instance_game_version", bench.on_alpha()), "v0.6.3.90259");
    EXPECT_EQ(bench.value("instance_game_version", bench.on_alpha()), "v0.6.3.90259");
    EXPECT_EQ(*bench.control_clients, 2);
}

TEST(PlayerCommands, the_ban_list_of_an_instance_without_bans_is_empty)
{
    PlayerBench bench;
    EXPECT_EQ(bench.value("bans_list", { { "id", core::InstanceId::mint().text() } }), nlohmann::json::array());
}

} // namespace
} // namespace player_commands_tests
