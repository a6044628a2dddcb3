// The close dialog's answers: `app_exit_ack` and `app_exit_cancel` move the prompt, `app_shutdown` saves and
// closes, `app_close_keep_running` saves once and leaves the servers running.

#include <hostwarden/commands/bodies.h>
#include <hostwarden/exit/exit_coordinator.h>
#include <hostwarden/exit/exit_paths.h>
#include <ward/rt/log.h>
#include "commands/log_target.h"

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;

Outcome app_exit_ack_body(Invocation& invocation)
{
    auto coordinator = invocation.state<exit::ExitCoordinator>("exit");
    if (!coordinator)
        return std::unexpected(std::move(coordinator).error());
    return (*coordinator)->acknowledge();
}

Outcome app_exit_cancel_body(Invocation& invocation)
{
    auto coordinator = invocation.state<exit::ExitCoordinator>("exit");
    if (!coordinator)
        return std::unexpected(std::move(coordinator).error());
    return (*coordinator)->cancel();
}

// Whether a shutdown is committed already; logs the refusal with the command's own line.
bool refuse_when_committed(exit::AppHandle const& app, std::string_view line)
{
    auto coordinator = exit::find_coordinator(app);
    if (!coordinator || !coordinator->is_committed())
        return false;
    ward::rt::log::info(log_target, line);
    return true;
}

asio::awaitable<Outcome> app_shutdown_body(Invocation invocation)
{
    auto app = invocation.state<exit::AppHandle>("app");
    if (!app)
        co_return std::unexpected(std::move(app).error());
    if (refuse_when_committed(**app, "app_shutdown: a shutdown is already committed; not starting a second one"))
        co_return false;
    co_await exit::shutdown_and_exit(*app);
    co_return true;
}

asio::awaitable<Outcome> app_close_keep_running_body(Invocation invocation)
{
    auto app = invocation.state<exit::AppHandle>("app");
    if (!app)
        co_return std::unexpected(std::move(app).error());
    if (refuse_when_committed(**app, "app_close_keep_running: a shutdown is already committed; not starting a second exit"))
        co_return false;
    if (auto refusal = exit::keep_running_refusal(**app))
        co_return std::unexpected(std::move(*refusal));
    if (auto refusal = co_await exit::close_keep_running(*app))
        co_return std::unexpected(std::move(*refusal));
    co_return true;
}

} // namespace

std::vector<CommandBody> exit_bodies()
{
    return {
        { "app_exit_ack", app_exit_ack_body, {} },
        { "app_exit_cancel", app_exit_cancel_body, {} },
        { "app_shutdown", {}, app_shutdown_body },
        { "app_close_keep_running", {}, app_close_keep_running_body },
    };
}

} // namespace hostwarden::commands
