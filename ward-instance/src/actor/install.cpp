#include <ward/instance/actor/install.h>
#include "actor/log_targets.h"
#include <ward/instance/actor/occupants.h>
#include <ward/instance/actor/shared_ops.h>

#include "actor/offloaded_work.h"
#include "actor/steamcmd_run.h"

#include <boost/asio/this_coro.hpp>
#include <system_error>
#include <ward/core/ini/doc.h>
#include <ward/core/ini/write.h>
#include <ward/core/profile/instance_files.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/blocking.h>
#include <ward/rt/channel/first_ready.h>
#include <ward/rt/log.h>

namespace ward::instance {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view state_refusal = "Install is only available while this instance is NotInstalled or Broken.";
constexpr std::string_view install_occupant_refusal = "a previous stop could not bring this server's process tree down. End the PalServer process in the "
                                              "system monitor (or with kill), then try Install again.";
constexpr std::string_view install_permit_refusal = "a restore, migration or WorldOption repair owns this instance's install directory right now. Wait "
                                            "for it to finish, then try Install again.";
constexpr std::string_view install_cancelled_reason = "the install was cancelled before it finished";

/// How long a cancelled install is given to stop SteamCMD before the actor goes on without it.
constexpr std::chrono::seconds install_cancel_settle_budget { 10 };

using InstallAnswer = core::CoreErrorOr<std::uint64_t>;
using SteamCmdRun = detail::OffloadedWork<InstallAnswer>;

enum class WaitEnd { Answered, Cancelled };

/// Serves the mailbox while the install runs: run-time settings are applied, Shutdown or an ended mailbox
/// cancels, everything else is dropped. The operation's answer wins over a command that arrived with it.
asio::awaitable<WaitEnd> serve_mailbox_while_installing(Actor& actor, SteamCmdRun& steamcmd)
{
    for (;;) {
        auto first = co_await rt::first_ready(steamcmd.done, actor.mailbox);
        if (!first)
            co_return WaitEnd::Cancelled; // The actor's own task is being cancelled.
        if (*first == 0) {
            if (steamcmd.answer())
                co_return WaitEnd::Answered;
            (void)steamcmd.done.take();
            continue;
        }
        auto command = actor.mailbox.try_recv();
        if (!command) {
            if (actor.mailbox.is_closed())
                co_return WaitEnd::Cancelled;
            continue;
        }
        actor.cells->received_commands.fetch_add(1);
        if (command->is_runtime_setting()) {
            apply_runtime_setting(actor, *command);
            continue;
        }
        if (command->is<command::Shutdown>())
            co_return WaitEnd::Cancelled;
        rt::log::warn(machine_target, "ignored: this instance is still installing", { { "instance", actor.instance }, { "command", command->name() } });
    }
}

asio::awaitable<InstallEnd> end_cancelled(Actor& actor, SteamCmdRun& steamcmd)
{
    // SteamCMD must be down before the install directory's permit goes back; a run that does not end in time is
    // left to end on its own.
    bool const ended = co_await detail::cancel_and_settle(steamcmd, *actor.clock, install_cancel_settle_budget);
    if (!ended)
        rt::log::warn(machine_target, "the cancelled install's SteamCMD run did not report its end in time; going on without it",
            { { "instance", actor.instance } });
    rt::log::warn(machine_target, "the install was cancelled before it finished; the partial download was stopped and left on disk",
        { { "instance", actor.instance }, { "install_dir", actor.spec.install_dir.string() } });
    release_install_permit_if_idle(actor);
    auto state = InstanceState::broken(std::string { install_cancelled_reason });
    co_await publish_state(actor, std::move(state));
    co_return InstallEnd::EndActor;
}

} // namespace

core::CoreErrorOr<fs::path> seed_settings_file(core::InstanceSpec const& spec)
{
    auto const path = core::settings_ini_path(spec.install_dir);
    auto const parent = path.parent_path();
    if (parent.empty())
        return core::fail(core::CoreError::invalid_spec("settings path has no parent directory"));
    std::error_code error;
    fs::create_directories(parent, error);
    if (error)
        return core::fail(core::CoreError::io(fmt::format("could not create {}: {}", parent.string(), error.message()), error.value()));

    core::CoreErrorOr<core::ini::IniDoc> document;
    if (fs::is_regular_file(path, error)) {
        document = core::load_settings_ini(path);
    } else {
        auto const defaults = spec.install_dir / "DefaultPalWorldSettings.ini";
        auto text = rt::read_file(defaults);
        if (!text)
            return core::fail(core::CoreError::invalid_spec(fmt::format("cannot seed settings from {}: {}", defaults.string(), text.error().message)));
        document = core::ini::parse_settings_ini(*text);
        if (!document)
            return core::fail(core::CoreError::invalid_spec(fmt::format("{}: {}", defaults.string(), document.error().message())));
    }
    if (!document)
        return core::fail(std::move(document).error());

    // NB: set_ini_value redacts the admin password in its refusals, so no error below carries it.
    using core::ini::IniValue;
    std::pair<std::string_view, IniValue> const values[] {
        { "RESTAPIEnabled", IniValue::of_bool(true) },
        { "RESTAPIPort", IniValue::of_int(spec.ports.rest) },
        { "AdminPassword", IniValue::quoted(spec.admin_password) },
        { "ServerName", IniValue::quoted(spec.name) },
        { "ServerPlayerMaxNum", IniValue::of_int(spec.max_players) },
    };
    for (auto const& [key, value] : values)
        if (auto set = core::ini::set_ini_value(*document, key, value); !set)
            return core::fail(std::move(set).error());

    if (auto saved = core::ini::save_settings_ini(path, *document); !saved)
        return core::fail(std::move(saved).error());
    return path;
}

asio::awaitable<InstallEnd> run_install(Actor& actor)
{
    auto const current = actor.current_state();
    if (!current.is<state::NotInstalled>() && !current.is<state::Broken>()) {
        rt::log::warn(machine_target, "Install ignored: only valid from NotInstalled or Broken", { { "instance", actor.instance }, { "state", current.text() } });
        send_refusal(actor, "Install", state_refusal);
        co_return InstallEnd::Continue;
    }
    bool const install_free = co_await recheck_occupants(actor);
    if (!install_free) {
        rt::log::error(machine_target, "Install refused: the previous server process tree is still running and could not be killed",
            { { "instance", actor.instance } });
        send_refusal(actor, "Install", install_occupant_refusal);
        co_return InstallEnd::Continue;
    }
    if (!acquire_install_permit(actor, "Install")) {
        send_refusal(actor, "Install", install_permit_refusal);
        co_return InstallEnd::Continue;
    }
    adopt_published_spec(actor);
    auto installing = InstanceState::installing();
    co_await publish_state(actor, std::move(installing));
    rt::log::info(machine_target, "installing the dedicated server", { { "instance", actor.instance }, { "install_dir", actor.spec.install_dir.string() } });

    auto work = detail::ensure_then_install(actor.steam, actor.spec.install_dir, std::nullopt, true, install_progress_callback(actor));
    auto steamcmd = detail::start_offloaded(co_await asio::this_coro::executor, std::move(work));

    auto const end = co_await serve_mailbox_while_installing(actor, steamcmd);
    if (end == WaitEnd::Cancelled)
        co_return co_await end_cancelled(actor, steamcmd);

    auto answer = *steamcmd.answer();
    if (!answer)
        rt::log::error(machine_target, "the install's SteamCMD run ended with an exception", { { "instance", actor.instance }, { "error", answer.error() } });
    InstallAnswer installed = answer ? std::move(*answer) : core::fail(core::CoreError::steam("the SteamCMD run ended unexpectedly"));
    if (!installed) {
        auto reason = "steamcmd install failed: " + installed.error().text();
        co_await enter_broken(actor, std::move(reason));
        co_return InstallEnd::Continue;
    }
    rt::log::info(machine_target, "install finished", { { "instance", actor.instance }, { "buildid", *installed } });
    send_note(actor, note::SteamCmdFinished { .buildid = *installed });

    auto seed = [spec = actor.spec] { return seed_settings_file(spec); };
    auto seeded = co_await rt::on_blocking_pool(std::move(seed));
    if (!seeded) {
        auto reason = "writing the initial settings file failed: " + seeded.error().text();
        co_await enter_broken(actor, std::move(reason));
        co_return InstallEnd::Continue;
    }
    rt::log::info(fsops_target, "wrote initial server settings", { { "instance", actor.instance }, { "settings", seeded->string() } });
    release_install_permit_if_idle(actor);
    auto stopped = InstanceState::stopped();
    co_await publish_state(actor, std::move(stopped));
    co_return InstallEnd::Continue;
}

} // namespace ward::instance
