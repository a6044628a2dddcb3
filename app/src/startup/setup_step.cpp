#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <hostwarden/appsettings/app_settings_store.h>
#include <hostwarden/autostart/launch_at_login.h>
#include <hostwarden/commands/state_map.h>
#include <hostwarden/error/message_dialog.h>
#include <hostwarden/error/startup_failure.h>
#include <hostwarden/folders/backup_root.h>
#include <hostwarden/notify/notify_commands.h>
#include <hostwarden/notify/swappable_notify.h>
#include <hostwarden/shell/window_events.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/startup/file_logging.h>
#include <hostwarden/startup/manager_services.h>
#include <hostwarden/startup/retired_cleanup.h>
#include <hostwarden/startup/setup_step.h>
#include <hostwarden/startup/stage_times.h>
#include <hostwarden/startup/startup_task.h>
#include <ward/instance/manager/build_watch.h>
#include <ward/instance/manager/load.h>
#include <ward/instance/manager/registry.h>
#include <ward/rt/async_mutex.h>
#include <ward/rt/log.h>
#include <ward/rt/runtime.h>
#include <ward/steam/steamcmd_ops.h>

namespace hostwarden::startup {

namespace {

namespace asio = boost::asio;
namespace instance = ward::instance;
using error::StartupFailureAdvice;
using error::StartupFailureKind;

constexpr std::string_view log_target = "hostwarden_lib";
constexpr std::string_view reattach_notice
    = "Reconnected to this server: it kept running while Hostwarden was closed, and is being supervised again.";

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
    if (failure.text().find("created by a newer Hostwarden") != std::string::npos)
        return StartupFailureKind::NewerKeep;
    if (failure.kind() == ward::core::CoreErrorKind::Json)
        return StartupFailureKind::MoveOrRepair;
    return StartupFailureKind::MaybeUndamaged;
}

std::vector<notify::NotifierInstance> notifier_instances(instance::InstanceManager& manager)
{
    std::vector<notify::NotifierInstance> out;
    for (auto const& [spec, state] : manager.list_instances())
        out.push_back({ spec.id.text(), spec.slug });
    return out;
}

class SetupStep {
public:
    SetupStep(shell::SetupContext& context, SetupOptions options)
        : m_context(context)
        , m_options(std::move(options))
        , m_data(m_options.data_folder)
    {
    }

    ward::rt::ErrorOr<void> run()
    {
        if (auto folder = prepare_data_folder(); !folder)
            return folder;
        init_file_logging(m_data);
        m_notifier = std::make_shared<notify::SwappableNotify>();
        remove_retired_mcp_leftovers(m_data);
        build_steam();
        if (auto loaded = load_manager(); !loaded)
            return loaded;
        if (auto settings = load_settings(); !settings)
            return settings;
        point_notifier();
        reassert_launch_at_login();
        start_background_work();
        publish_state();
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
        std::error_code code;
        std::filesystem::create_directories(m_data, code);
        if (code) {
            auto error = ward::rt::Error::with_message(code.message());
            error::show_startup_failure_dialog(m_options.dialogs, error::data_folder_creation_failure_message(m_data, code.message()));
            return std::unexpected(error);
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
    }

    ward::rt::ErrorOr<void> load_manager()
    {
        auto services = application_manager_services(m_data, m_context.runtime.executor(), m_steam, m_notifier, m_console_window);
        m_manager = std::make_shared<instance::InstanceManager>(m_context.runtime.executor(), std::move(services));
        auto stage = m_times.start("manager_load");
        auto loaded = wait_on_runtime(m_context.runtime, instance::load_instances(m_manager));
        if (!loaded) {
            error::report_startup_failure(m_options.dialogs, "manager_load", "the saved server list could not be read", loaded.error(),
                                          StartupFailureAdvice { StartupFailureKind::LeaveFilesAlone, m_data });
            return std::unexpected(ward::rt::Error::with_message(loaded.error().text()));
        }
        stage.stop();
        m_skipped = std::move(*loaded);
        for (auto const& [spec, state] : m_manager->list_instances())
            if (state.is<instance::state::Running>())
                m_reattached.push_back(spec.id);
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
        });
        auto manager = m_manager;
        m_context.state.manage(std::make_shared<notify::NotifyCommandContext>(notify::NotifyCommandContext {
            .store = state->settings_store,
            .notifier = m_notifier,
            .instance_list = [manager] { return notifier_instances(*manager); },
            .refresh_redaction_values = {},
            .post_test = {},
        }));
        m_context.state.manage(state);
        m_context.state.manage(m_steam);

        // Owned by the manager's scope, so the shutdown step ends it with the rest of the manager's work.
        m_manager->tasks().spawn(run_startup_task(startup_task_input(m_manager, m_settings, m_data)), "start-up task");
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
    std::vector<ward::core::InstanceId> m_reattached;
    appsettings::AppSettings m_settings;
};

} // namespace

ward::rt::ErrorOr<void> run_setup_step(shell::SetupContext& context, SetupOptions options)
{
    SetupStep step { context, std::move(options) };
    return step.run();
}

} // namespace hostwarden::startup
