#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <fmt/format.h>
#include <hostwarden/appsettings/app_settings_store.h>
#include <hostwarden/autostart/launch_at_login.h>
#include <hostwarden/commands/install_seams.h>
#include <hostwarden/commands/paldefender_seams.h>
#include <hostwarden/commands/rest_client_cache.h>
#include <hostwarden/commands/state_map.h>
#include <hostwarden/error/message_dialog.h>
#include <hostwarden/error/startup_failure.h>
#include <hostwarden/events/application_pump.h>
#include <hostwarden/events/event_bus.h>
#include <hostwarden/events/ui_event.h>
#include <hostwarden/exit/exit_paths.h>
#include <hostwarden/exit/exit_wiring.h>
#include <hostwarden/folders/backup_root.h>
#include <hostwarden/netcfg/network_layer.h>
#include <hostwarden/netcfg/network_settings.h>
#include <hostwarden/notify/notify_commands.h>
#include <hostwarden/notify/swappable_notify.h>
#include <hostwarden/plugin_ops/plugin_op_set.h>
#include <hostwarden/release_trust/update_origin.h>
#include <hostwarden/reporter/redaction.h>
#include <hostwarden/reporter/reporter.h>
#include <hostwarden/shell/window_events.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/updater/check_loop.h>
#include <hostwarden/updater/update_test_hooks.h>
#include <hostwarden/startup/file_logging.h>
#include <hostwarden/startup/manager_services.h>
#include <hostwarden/startup/metrics_maintenance.h>
#include <hostwarden/startup/private_data_folder.h>
#include <hostwarden/startup/retired_cleanup.h>
#include <hostwarden/startup/secret_feed.h>
#include <ward/core/profile/instance_files.h>
#include <hostwarden/startup/setup_step.h>
#include <hostwarden/startup/stage_times.h>
#include <hostwarden/startup/store_open_hold.h>
#include <hostwarden/startup/stop_list.h>
#include <hostwarden/startup/startup_task.h>
#include <ward/core/bans/ban_store.h>
#include <ward/core/metrics/metrics_store.h>
#include <ward/instance/manager/build_watch.h>
#include <ward/instance/manager/load.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/async_mutex.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>
#include <ward/steam/steamcmd_ops.h>
#include "startup/log_target.h"

namespace hostwarden::startup {

namespace {

namespace asio = boost::asio;
namespace instance = ward::instance;
using error::StartupFailureAdvice;
using error::StartupFailureKind;

// Work handed to the runtime while the main thread waits for it, as the steps that load from disk do.
template<typename T>
T wait_on_runtime(ward::rt::Runtime& runtime, asio::awaitable<T> work)
{
    return asio::co_spawn(runtime.executor(), std::move(work), asio::use_future).get();
}

// The advice for a settings file that cannot be read: a newer build's file is kept, a damaged one is repaired,
// anything else (a read error) may be passing.
StartupFailureKind settings_failure_kind(ward::core::CoreError const& failure)
{
    if (failure.has_cause(ward::core::ErrorCause::NewerFormat))
        return StartupFailureKind::NewerKeep;
    if (failure.kind() == ward::core::CoreErrorKind::Json)
        return StartupFailureKind::MoveOrRepair;
    return StartupFailureKind::MaybeUndamaged;
}

asio::awaitable<void> stop_scope(std::shared_ptr<ward::rt::TaskScope> tasks)
{
    tasks->cancel(asio::cancellation_type::terminal);
    co_await tasks->join();
}

std::vector<notify::NotifierInstance> notifier_instances(instance::InstanceManager& manager)
{
    std::vector<notify::NotifierInstance> out;
    for (auto const& [spec, state] : manager.list_instances())
        out.push_back({ spec.id.text(), spec.slug });
    return out;
}

// What the blocking pool answers for the two databases; `bans` is not tried when `metrics` failed, so a refused
// start leaves bans.db as it was.
struct OpenedStores {
    ward::core::CoreErrorOr<std::shared_ptr<ward::core::metrics::MetricsStore>> metrics;
    std::optional<ward::core::CoreErrorOr<std::shared_ptr<ward::core::bans::BanStore>>> bans;
};

class SetupStep final : public PendingSetup {
public:
    SetupStep(shell::SetupContext& context, SetupOptions options)
        : m_context(context)
        , m_options(std::move(options))
        , m_data(m_options.data_folder)
    {
    }

    // The databases' job refers to this step's stage times: it ends before the step does.
    ~SetupStep() override
    {
        if (m_stores.valid())
            m_stores.wait();
    }

    ward::rt::ErrorOr<void> begin()
    {
        if (auto folder = prepare_data_folder(); !folder)
            return folder;
        // Narrowed before the first file is made; told once the log is open.
        auto const narrowing = make_data_folder_private(m_data);
        init_file_logging(m_data);
        log_folder_narrowing(m_data, narrowing);
        m_exit = exit::register_exit_paths(m_context.state, m_context.runtime.executor());
        reporter::start_os_version_probe();
        reporter::init_crash_reporter(m_data);
        m_notifier = std::make_shared<notify::SwappableNotify>();
        remove_retired_mcp_leftovers(m_data);
        build_steam();
        if (auto loaded = load_manager(); !loaded)
            return loaded;
        if (auto settings = load_settings(); !settings)
            return settings;
        start_opening_stores();
        point_notifier();
        reassert_launch_at_login();
        start_background_work();
        return {};
    }

    ward::rt::ErrorOr<void> finish() override
    {
        auto stores = m_stores.get();
        if (auto metrics = take_metrics(stores.metrics); !metrics)
            return metrics;
        if (auto bans = take_bans(*stores.bans); !bans)
            return bans;
        start_event_pump();
        publish_state();
        start_update_checks();
        ward::rt::log::info(log_target, m_times.line());
        return {};
    }

private:
    ward::rt::ErrorOr<void> prepare_data_folder()
    {
        if (m_data.empty()) {
            auto error = ward::rt::Error::with_message("no data folder was resolved");
            error::show_startup_failure_dialog(m_options.dialogs, error::data_folder_missing_message(error.message));
            return std::unexpected(error);
        }
        // Made private from the start: a folder made 0755 and narrowed after would be warned about as if it had
        // been open to others.
        if (auto made = ward::core::create_private_directories(m_data); !made) {
            auto const reason = made.error().message();
            error::show_startup_failure_dialog(m_options.dialogs, error::data_folder_creation_failure_message(m_data, reason));
            return std::unexpected(ward::rt::Error::with_message(reason));
        }
        return {};
    }

    void build_steam()
    {
        // A settings file that cannot be read is reported with its step below; the console windows stay hidden.
        auto early = appsettings::load_app_settings_locked(appsettings::AppSettingsStore { m_data / "app.json" });
        m_console_window = std::make_shared<instance::SharedConsoleWindow>(early ? early->console_window_mode : ward::core::ConsoleWindowMode::Hidden);
        ward::steam::SteamCmdOptions steam;
        steam.steamcmd_dir = m_data / "steamcmd";
        m_steam = ward::steam::SteamCmdOps::create(std::move(steam));
        m_stops->add("SteamCMD operations", [steam = m_steam] { return steam->stop(); },
                     "the SteamCMD operations did not stop within their shutdown budget");
    }

    ward::rt::ErrorOr<void> load_manager()
    {
        auto services = application_manager_services(m_data, m_context.runtime.executor(), m_steam, m_notifier, m_console_window, *m_stops);
        m_manager = std::make_shared<instance::InstanceManager>(m_context.runtime.executor(), std::move(services));
        // The servers keep running: what the manager ends is its own supervision, which the next start takes up
        // again from the servers' records.
        m_stops->add("instance manager", [manager = m_manager] { return manager->stop(); },
                     "the instance manager's tasks were still running when their shutdown budget was spent");
        auto stage = m_times.start("manager_load");
        // Taken before the load: its notices (a server that exited while Hostwarden was closed, a refused
        // reattach, a recovered world) are published while the pump does not exist yet, and a broadcast drops what
        // no receiver holds. The pump forwards them, and its held list keeps them for the first window.
        m_load_events.emplace(m_manager->subscribe());
        auto loaded = wait_on_runtime(m_context.runtime, instance::load_instances(m_manager));
        if (!loaded) {
            error::report_startup_failure(m_options.dialogs, "manager_load", "the saved server list could not be read", loaded.error(),
                                          StartupFailureAdvice { StartupFailureKind::LeaveFilesAlone, m_data });
            return std::unexpected(ward::rt::Error::with_message(loaded.error().text()));
        }
        stage.stop();
        m_skipped = std::move(*loaded);
        // A crash report hides every admin password the registry holds, also one set while the program runs.
        m_manager->tasks().spawn(follow_instance_secrets(m_manager, m_manager->subscribe()), "known secrets of the crash reporter");
        return {};
    }

    ward::rt::ErrorOr<void> load_settings()
    {
        auto store = appsettings::AppSettingsStore { m_data / "app.json" };
        auto settings = appsettings::load_app_settings_locked(store);
        if (!settings) {
            error::report_startup_failure(m_options.dialogs, "appsettings_load", "the app settings file (app.json) could not be read",
                                          settings.error(), StartupFailureAdvice { settings_failure_kind(settings.error()), store.path() });
            return std::unexpected(ward::rt::Error::with_message(settings.error().text()));
        }
        m_settings = std::move(*settings);
        reporter::set_crash_reports_enabled(m_settings.crash_reports);
        reporter::spawn_crash_reporter(reporter::reporter_folder(m_data), m_settings.crash_reports);
        return {};
    }

    void point_notifier()
    {
        auto stage = m_times.start("notify");
        wait_on_runtime(m_context.runtime, notify::rebuild_notifier(m_notifier, notifier_instances(*m_manager), m_settings));
    }

    void reassert_launch_at_login()
    {
        auto stage = m_times.start("autostart");
        if (!m_options.launch_at_login)
            return;
        if (auto applied = autostart::apply_launch_at_login(*m_options.launch_at_login, m_settings.launch_at_startup); !applied)
            ward::rt::log::warn(log_target, "launch-at-login registration could not be re-asserted", { { "error", applied.error() } });
    }

    void start_background_work()
    {
        if (m_settings.update_check_minutes != 0)
            instance::start_update_watch(m_manager, std::chrono::seconds { std::uint64_t { m_settings.update_check_minutes } * 60 });
    }

    // Creating or opening metrics.db and bans.db costs their journal and WAL set-up and its fsyncs (tens of
    // milliseconds on a fresh folder): done on the blocking pool while the page is served, and awaited before the
    // first call is handled. The stages are timed there; their slots are not written by this thread.
    void start_opening_stores()
    {
        auto open = [data = m_data, times = &m_times, hold = store_open_hold()] {
            if (hold)
                wait_for_store_open_release(*hold);
            OpenedStores opened;
            {
                auto stage = times->start("metrics");
                opened.metrics = ward::core::metrics::open_metrics_store(data);
            }
            if (opened.metrics) {
                auto stage = times->start("bans");
                opened.bans = ward::core::bans::open_ban_store(data / "bans.db");
            }
            return opened;
        };
        m_stores = asio::co_spawn(m_context.runtime.executor(), ward::rt::on_blocking_pool(std::move(open)), asio::use_future);
    }

    ward::rt::ErrorOr<void> take_metrics(ward::core::CoreErrorOr<std::shared_ptr<ward::core::metrics::MetricsStore>>& opened)
    {
        if (!opened) {
            auto const path = m_data / "metrics.db";
            error::report_startup_failure(m_options.dialogs, "metrics_open", "the metrics database (metrics.db) could not be opened", opened.error(),
                                          StartupFailureAdvice { classify_store_failure(opened.error()), path });
            return std::unexpected(ward::rt::Error::with_message(opened.error().text()));
        }
        m_metrics = std::move(*opened);
        m_metrics_retention = effective_metrics_retention(m_settings.metrics_retention_days);
        // Owned by the manager's scope, so the shutdown step ends it with the rest of the manager's work.
        m_manager->tasks().spawn(run_daily_metrics_prune(appsettings::AppSettingsStore { m_data / "app.json" }, m_metrics, ward::rt::real_clock()),
                                 "daily metrics prune");
        return {};
    }

    ward::rt::ErrorOr<void> take_bans(ward::core::CoreErrorOr<std::shared_ptr<ward::core::bans::BanStore>>& opened)
    {
        auto const path = m_data / "bans.db";
        if (!opened) {
            error::report_startup_failure(m_options.dialogs, "bans_open", "the ban list database (bans.db) could not be opened", opened.error(),
                                          StartupFailureAdvice { classify_store_failure(opened.error()), path });
            return std::unexpected(ward::rt::Error::with_message(opened.error().text()));
        }
        m_bans = std::move(*opened);
        return {};
    }

    void start_event_pump()
    {
        auto stage = m_times.start("pump");
        auto feed = events::manager_feed(m_manager, std::move(*m_load_events));
        m_load_events.reset();
        m_bus = events::start_event_pump(m_context.runtime.executor(), std::move(feed), events::application_pump_tasks(m_manager, m_metrics, m_notifier));
        // Its metric writes and join deliveries under way land before the store and the notifier can go.
        m_stops->add("event pump", [bus = m_bus] { return bus->stop(); },
                     "the event pump's tasks were still running when their shutdown budget was spent");
        // Held by the rail until the window subscribes, so the operator reads them first. A reattached server's
        // notice is the load's own, which the pump forwards from the receiver taken before the load.
        for (auto const& skipped : m_skipped)
            push_notice(events::build_ui_event(skipped.instance, events::kind::Error { skipped.message, events::LogNotice::ProfileSkipped, skipped.path }),
                        "a skipped-profile notice could not reach the event rail");
    }

    void push_notice(events::UiEvent event, std::string_view warning)
    {
        auto const sent = m_bus->event_queue.try_send(std::move(event));
        if (sent == ward::rt::SendStatus::Sent)
            return;
        auto const why = sent == ward::rt::SendStatus::Full ? "the event queue is full" : "the event queue is closed";
        ward::rt::log::warn(log_target, warning, { { "error", why } });
    }

    // The graceful exit: every server is stopped before the process leaves.
    std::function<void()> exit_request()
    {
        return [app = m_exit] { exit::spawn_shutdown_and_exit(app); };
    }

    void start_metrics_check()
    {
        MetricsStartupCheck check { m_options.dialogs, exit_request(), m_data / "metrics.db", m_metrics, m_metrics_retention };
        auto work = [check = std::move(check)]() mutable { check_metrics_store_at_startup(std::move(check)); };
        m_manager->tasks().spawn(ward::rt::on_blocking_pool(std::move(work)), "metrics start-up check");
    }

    void publish_state()
    {
        auto state = std::make_shared<AppState>(AppState {
            .settings_store = appsettings::AppSettingsStore { m_data / "app.json" },
            .data_root = m_data,
            .manager = m_manager,
            .notifier = m_notifier,
            .steam = m_steam,
            .create_lock = std::make_shared<ward::rt::AsyncMutex>(),
            .launch_at_login = m_options.launch_at_login,
            .file_manager = m_options.file_manager,
            .metrics = m_metrics,
            .paldefender_busy = plugin_ops::PluginOpSet::make(),
            .network = netcfg::system_network_layer(m_data, netcfg::network_options_from(appsettings::AppSettingsStore { m_data / "app.json" })),
            .bans = m_bans,
            .ban_store = m_bans,
            .rest_client_cache = std::make_shared<commands::RestClientCache>(m_manager->services().rest_proofs),
        });
        auto manager = m_manager;
        m_context.state.manage(std::make_shared<notify::NotifyCommandContext>(notify::NotifyCommandContext {
            .store = state->settings_store,
            .notifier = m_notifier,
            .instance_list = [manager] { return notifier_instances(*manager); },
            .refresh_redaction_values = [data = m_data] { reporter::refresh_redaction_values(data); },
            .post_test = {},
        }));
        m_context.state.manage(std::make_shared<commands::InstallSeams>(commands::application_install_seams(m_options.dialogs)));
        m_context.state.manage(std::make_shared<commands::PalDefenderSeams>(commands::application_paldefender_seams(m_options.dialogs)));
        m_context.state.manage(state);
        m_context.state.manage(m_bus);
        m_context.state.manage(m_steam);
        // The exit paths were made first, but their tasks (a prompt's watchdog, a shutdown) use all of the above:
        // they are added last, so they stop first.
        m_stops->add("exit paths", [tasks = m_exit->tasks] { return stop_scope(tasks); },
                     "the exit paths' tasks were still running when their shutdown budget was spent");
        m_context.state.manage(m_stops);
        start_metrics_check();

        // Owned by the manager's scope, so the shutdown step ends it with the rest of the manager's work.
        auto startup_input = startup_task_input(m_manager, m_settings, m_data);
        startup_input.network = state->network;
        m_manager->tasks().spawn(run_startup_task(std::move(startup_input)), "start-up task");
    }

    // The self-update's context goes in after the application state, so the loop's first pass finds both.
    void start_update_checks()
    {
        auto updater = std::make_shared<updater::UpdaterContext>(updater::UpdaterContext {
            .updater = context::built_in_updater_settings(),
            .running_version = std::string { context::version_text },
            .policy = updater::application_install_policy(updater::own_arguments()),
        });
        updater::apply_update_test_hooks(*updater);
        // Checked once, on the origin the loop will use: a channel that cannot be asked is a warning, and start-up
        // goes on.
        auto const channel = release_trust::channel_for(m_settings.beta_channel);
        if (auto checked = release_trust::check_update_channel(updater->updater.origin, updater->updater.pubkey, channel); !checked)
            ward::rt::log::warn(log_target, "updater channel not configured", { { "error", checked.error().message } });
        m_context.state.manage(updater);
        updater::start_check_loop(m_exit, updater);
    }

    shell::SetupContext& m_context;
    SetupOptions m_options;
    std::filesystem::path m_data;
    StageTimes m_times;
    std::shared_ptr<notify::SwappableNotify> m_notifier;
    std::shared_ptr<instance::SharedConsoleWindow> m_console_window;
    std::shared_ptr<ward::steam::SteamCmdOps> m_steam;
    std::shared_ptr<instance::InstanceManager> m_manager;
    std::vector<instance::SkippedProfile> m_skipped;
    std::optional<instance::EventReceiver> m_load_events;
    appsettings::AppSettings m_settings;
    std::shared_ptr<ward::core::metrics::MetricsStore> m_metrics;
    std::uint32_t m_metrics_retention { 1 };
    std::shared_ptr<ward::core::bans::BanStore> m_bans;
    std::shared_ptr<events::EventBus> m_bus;
    std::shared_ptr<exit::AppHandle const> m_exit;
    std::future<OpenedStores> m_stores;
    // Every long-lived service's stop, added as each is built; the shutdown step runs it.
    std::shared_ptr<StopList> m_stops { std::make_shared<StopList>() };
};

} // namespace

ward::rt::ErrorOr<std::unique_ptr<PendingSetup>> begin_setup_step(shell::SetupContext& context, SetupOptions options)
{
    auto step = std::make_unique<SetupStep>(context, std::move(options));
    if (auto begun = step->begin(); !begun)
        return std::unexpected(std::move(begun).error());
    return std::unique_ptr<PendingSetup> { std::move(step) };
}

ward::rt::ErrorOr<void> run_setup_step(shell::SetupContext& context, SetupOptions options)
{
    auto step = begin_setup_step(context, std::move(options));
    if (!step)
        return std::unexpected(std::move(step).error());
    return (*step)->finish();
}

} // namespace hostwarden::startup
