#include <hostwarden/commands/invocation.h>
#include <hostwarden/notify/notify_command_specs.h>
#include <hostwarden/notify/notify_commands.h>
#include <hostwarden/wire/app_records.h>

namespace hostwarden::notify {

namespace {

commands::JsonText prefs_json(NotifyPrefsDto const& dto)
{
    wire::JsonWriter out;
    types::write_notify_prefs(out, dto);
    return { out.take() };
}

boost::asio::awaitable<commands::Outcome> notify_test_body(commands::Invocation invocation)
{
    auto context = invocation.state<NotifyCommandContext>("state");
    if (!context)
        co_return std::unexpected(std::move(context).error());
    auto running = notify_test(**context);
    auto answer = co_await std::move(running);
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    co_return nlohmann::json(*answer);
}

boost::asio::awaitable<commands::Outcome> prefs_get_body(commands::Invocation invocation)
{
    auto context = invocation.state<NotifyCommandContext>("state");
    if (!context)
        co_return std::unexpected(std::move(context).error());
    auto id = invocation.text("id");
    if (!id)
        co_return std::unexpected(std::move(id).error());
    auto running = instance_notify_prefs_get(**context, *id);
    auto answer = co_await std::move(running);
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    co_return prefs_json(*answer);
}

boost::asio::awaitable<commands::Outcome> prefs_save_body(commands::Invocation invocation)
{
    auto context = invocation.state<NotifyCommandContext>("state");
    if (!context)
        co_return std::unexpected(std::move(context).error());
    auto id = invocation.text("id");
    if (!id)
        co_return std::unexpected(std::move(id).error());
    auto prefs = invocation.record<NotifyPrefsDto>("prefs", read_notify_prefs_dto);
    if (!prefs)
        co_return std::unexpected(std::move(prefs).error());
    auto running = instance_notify_prefs_save(**context, *id, *prefs);
    auto answer = co_await std::move(running);
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    co_return prefs_json(*answer);
}

} // namespace

std::vector<commands::CommandBody> notify_command_bodies()
{
    return {
        { "notify_test", {}, notify_test_body },
        { "instance_notify_prefs_get", {}, prefs_get_body },
        { "instance_notify_prefs_save", {}, prefs_save_body },
    };
}

} // namespace hostwarden::notify
