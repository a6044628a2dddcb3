// The application's own update: the check on request, the install with its cancel, and the install status a
// (re)mounted window asks for. The install answers its own sentence, without the usual "failed:" prefix.

#include <hostwarden/commands/bodies.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/exit/app_handle.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/updater/app_update_install.h>
#include <hostwarden/updater/install_state.h>
#include <hostwarden/updater/install_status.h>
#include <hostwarden/updater/update_check.h>
#include <hostwarden/wire/json_writer.h>
#include <ward/rt/blocking.h>
#include <ward/rt/log.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;

// Has no failure path of its own: without the updater it falls back to the built-in version and an
// empty temp folder, and without the application state it passes no data root.
asio::awaitable<Outcome> app_update_install_status_body(Invocation invocation)
{
    auto updater = invocation.state<updater::UpdaterContext>("updater");
    auto app_state = invocation.state<startup::AppState>("state");
    std::optional<std::filesystem::path> data_root = app_state ? std::optional((*app_state)->data_root) : std::nullopt;
    std::string version = updater ? (*updater)->running_version : std::string(context::version_text);
    std::filesystem::path temp = updater ? (*updater)->policy.temp_folder : std::filesystem::path {};
    // Capturing by reference works because the locals live in this coroutine's frame, which stays
    // suspended until the pool job is done.
    auto status = co_await ward::rt::on_blocking_pool([&] { return updater::install_status(data_root, version, temp); });
    wire::JsonWriter out;
    updater::write_install_status(out, status);
    co_return JsonText { out.take() };
}

asio::awaitable<Outcome> app_update_check_body(Invocation invocation)
{
    auto updater = invocation.state<updater::UpdaterContext>("updater");
    if (!updater)
        co_return std::unexpected(std::move(updater).error());
    auto app_state = invocation.state<startup::AppState>("state");
    if (!app_state)
        co_return std::unexpected(std::move(app_state).error());
    auto state = *app_state;
    auto channel = co_await ward::rt::on_blocking_pool([&] {
        auto settings = appsettings::load_app_settings_locked(state->settings_store);
        // A failed settings load does not fail the check: the condition is then false, the same as
        // for a user who has not chosen the beta channel.
        return release_trust::channel_for(settings && settings->beta_channel);
    });
    auto checked = co_await updater::check_app_update((*updater)->check_context(state->data_root), channel);
    if (!checked) {
        Failure failure { error::to_cmd_err_text("app_update_check", checked.error().text) };
        // An unpublished release gets its own failure kind, so the caller can tell it from other
        // failed checks without reading the text.
        if (checked.error().kind == updater::UpdateCheckFailure::Kind::NotPublished)
            co_return std::unexpected(std::move(failure).with_kind(failure_kind::release_not_published));
        co_return std::unexpected(std::move(failure));
    }
    wire::JsonWriter out;
    updater::write_update_check(out, *checked);
    co_return JsonText { out.take() };
}

// The order matters: the needed state is looked up first, then the claim is taken, and only the
// holder of the claim clears the last install state. Clearing earlier would let a second request
// wipe the state of the install that is still running.
asio::awaitable<Outcome> app_update_install_body(Invocation invocation)
{
    auto app = invocation.state<exit::AppHandle>("app");
    if (!app)
        co_return std::unexpected(std::move(app).error());
    auto updater = invocation.state<updater::UpdaterContext>("updater");
    if (!updater)
        co_return std::unexpected(std::move(updater).error());
    // Requires only that the application state exists; this body does not use its value.
    if (auto app_state = invocation.state<startup::AppState>("state"); !app_state)
        co_return std::unexpected(std::move(app_state).error());
    auto claim = updater::InstallClaim::take();
    if (!claim) {
        ward::rt::log::info("hostwarden_lib::commands", "ignored an app update install request; one is already running");
        // A repeated request is answered with an empty reply, not an error, so a double click
        // shows no failure while the first install goes on.
        co_return Reply {};
    }
    updater::clear_last_install_state();
    // The claim lives in this task's frame: however the task ends, the flag is released.
    if (auto failure = co_await updater::install_app_update(*app, *updater))
        co_return std::unexpected(std::move(*failure));
    co_return Reply {};
}

// Reads nothing from the invocation and does not wait on anything; the answer is whatever
// `cancel_app_update` returns.
Outcome app_update_cancel_body(Invocation&) { return updater::cancel_app_update(); }

} // namespace

std::vector<CommandBody> app_update_bodies()
{
    // Each row fills one of two slots: the first for a plain function that answers directly, the
    // second for a coroutine. Cancel is the one plain function here; the unused slot stays empty.
    return {
        { "app_update_install_status", {}, app_update_install_status_body },
        { "app_update_check", {}, app_update_check_body },
        { "app_update_install", {}, app_update_install_body },
        { "app_update_cancel", app_update_cancel_body, {} },
    };
}

} // namespace hostwarden::commands
