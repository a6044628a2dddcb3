/*
 * Carries one app update from the operator's request to the start of the new build, and turns the
 * ways it can fail into a sentence to show. The steps run in a fixed order: check the release,
 * download it, drain the servers, take the go-ahead, launch. The check and the download race a
 * poll of the shared cancel flag. Failures travel up as a return value, and the outer coroutine
 * reports them as the final state.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <hostwarden/commands/state_map.h>
#include <hostwarden/exit/update_drain.h>
#include <hostwarden/release_trust/catalog_check.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/updater/app_update_install.h>
#include <hostwarden/updater/install_state.h>
#include <hostwarden/updater/installer_download.h>
#include <hostwarden/updater/installer_launch.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>

namespace hostwarden::updater {

namespace {

namespace asio = boost::asio;
namespace log = ward::rt::log;

// Runs `work` against the operator's cancel: whichever ends first wins and the other is cancelled, and the group
// ends only when both have. Nothing when the cancel won.
template<typename T>
asio::awaitable<std::optional<T>> unless_cancelled(asio::awaitable<T> work, std::chrono::milliseconds poll)
{
    auto executor = co_await asio::this_coro::executor;
    // NB: the children are made outside the co_await expression: g++ 12 destroys temporaries made inside one twice.
    auto watch = wait_for_cancel(poll);
    // Both children are deferred, so neither starts until the group is awaited. The work is listed
    // first, which makes it index 0 in the completion order and the cancel watch index 1.
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(work), asio::deferred),
        asio::co_spawn(executor, std::move(watch), asio::deferred));
    auto [order, work_failure, result, watch_failure] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)watch_failure;
    // The first entry is the index of the child that finished first. With 1 the cancel came first,
    // so even a result that the work still managed to produce is dropped.
    if (order[0] == 1)
        co_return std::nullopt;
    // Work that ended first by throwing is rethrown here, so the caller sees the same exception as
    // from a plain co_await.
    if (work_failure)
        std::rethrow_exception(work_failure);
    co_return std::optional<T> { std::move(result) };
}

// Why an install ended without the new build running: the sentence, and whether the operator cancelled it.
struct InstallFailure {
    std::string text;
    bool cancelled { false };

    // Left implicit so that run_install can co_return a plain sentence, which then counts as not
    // cancelled.
    InstallFailure(std::string text_, bool cancelled_ = false)
        : text(std::move(text_))
        , cancelled(cancelled_)
    {
    }
};

InstallFailure cancelled_failure() { return { std::string(cancelled_sentence), true }; }

// Returns nothing once the new build was launched, otherwise the failure. Only progress states are
// reported here; install_app_update reports the failure.
asio::awaitable<std::optional<InstallFailure>> run_install(std::shared_ptr<exit::AppHandle const> app, std::shared_ptr<UpdaterContext const> updater)
{
    auto const& state = *app->state;
    // The flag is process-wide and stays set after a cancelled install; without this reset the
    // next install would be cancelled as soon as its check began.
    cancel_requested().store(false);
    auto const& policy = updater->policy;
    // The settings read and the folder checks touch the disk: the blocking pool.
    auto [channel, replaceable] = co_await ward::rt::on_blocking_pool([&state, &policy] {
        return std::pair { configured_channel(state), !policy.program_folder.empty() && program_folder_replaceable(policy.program_folder) };
    });
    log::info(log_target, "installing an app update on request", { { "channel", release_trust::channel_name(channel) } });
    auto app_state = state.get<startup::AppState>();
    std::optional<std::filesystem::path> data_root = app_state ? std::optional(app_state->data_root) : std::nullopt;
    // Carries the staged installer from fetch_installer, which puts it in, to launch_installer,
    // which takes it out.
    InstallContext install;
    if (!replaceable)
        co_return std::string(managed_copy_sentence);
    report_install_state(state, install::Checking {});

    // Three layers come back: empty when cancelled, an error when the check failed, and an empty
    // release when there is nothing newer to install.
    auto checked = co_await unless_cancelled(release_trust::check_ahead_of_install(updater->check_context(data_root), channel), policy.cancel_poll);
    if (!checked)
        co_return cancelled_failure();
    if (!*checked)
        co_return std::move(checked->error());
    if (!**checked)
        co_return std::string(newest_sentence);
    auto release = std::move(***checked);

    report_install_state(state, install::Downloading { 0, std::nullopt });
    auto fetched = co_await unless_cancelled(fetch_installer(state, install, *updater, release), policy.cancel_poll);
    if (!fetched)
        co_return cancelled_failure();
    // The inner value is a failure sentence, so a filled optional here means that the download
    // failed.
    if (*fetched)
        co_return std::move(**fetched);

    // From here the operator's cancel is no longer watched: servers are being stopped.
    report_install_state(state, install::Draining {});
    if (auto refusal = co_await exit::drain_for_update(app))
        co_return std::move(*refusal);
    report_install_state(state, install::Installing {});
    if (policy.before_go_ahead)
        policy.before_go_ahead();
    // A refusal comes after the servers were already drained, so the registry is restored before
    // returning.
    if (!exit::grant_installer_go_ahead(*app)) {
        co_await exit::restore_registry_after_abandoned_update(app);
        co_return std::string(started_closing_sentence);
    }
    auto launched = co_await ward::rt::on_blocking_pool([&] { return launch_installer(install, *updater, release, data_root); });
    // A returned sentence means the launch failed. The go-ahead is undone first and the drain
    // second, the reverse of the order in which they were made.
    if (launched) {
        exit::reopen_exits_after_failed_install(*app);
        co_await exit::restore_registry_after_abandoned_update(app);
        co_return std::move(*launched);
    }
    co_return std::nullopt;
}

} // namespace

release_trust::Channel configured_channel(commands::StateMap const& state)
{
    auto app_state = state.get<startup::AppState>();
    if (!app_state)
        return release_trust::Channel::Stable;
    auto settings = appsettings::load_app_settings_locked(app_state->settings_store);
    return release_trust::channel_for(settings && settings->beta_channel);
}

asio::awaitable<std::optional<std::string>> install_app_update(std::shared_ptr<exit::AppHandle const> app, std::shared_ptr<UpdaterContext const> updater)
{
    auto failure = co_await run_install(app, std::move(updater));
    if (failure)
        co_return fail_install(*app->state, std::move(failure->text), failure->cancelled);
    co_return std::nullopt;
}

bool cancel_app_update()
{
    // Without a running install the flag is left alone. True means that the request was recorded,
    // not that the install will stop, since run_install no longer watches the flag once the
    // download is over.
    if (!install_running().load()) {
        log::debug(log_target, "ignored an update cancel; no install is running");
        return false;
    }
    cancel_requested().store(true);
    log::info(log_target, "the operator cancelled the update that was running");
    return true;
}

} // namespace hostwarden::updater
