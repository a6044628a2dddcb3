#include <hostwarden/commands/invocation.h>
#include <hostwarden/notify/notify_command_specs.h>
#include <hostwarden/notify/notify_commands.h>

namespace hostwarden::notify {

namespace {

constexpr std::string_view prefs_type
    = "{ webhook_override: string | null; crash: boolean; update: boolean; backup: boolean; joins: boolean }";

nlohmann::json prefs_json(NotifyPrefsDto const& dto)
{
    // NB: the dispatcher answers a sorted JSON object; the front end reads the members by name.
    return nlohmann::json::parse(notify_prefs_dto_json(dto).dump());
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

std::vector<commands::CommandSpec> notify_command_specs()
{
    std::vector<commands::CommandSpec> specs;
    specs.push_back(commands::task_command("notify_test",
        "Sends a test line through the application-wide webhook saved in app.json.", notify_test_body, {}, "string", true));
    specs.push_back(commands::task_command("instance_notify_prefs_get",
        "One instance's notification toggles and webhook override.", prefs_get_body, { { "id", "string" } }, prefs_type, true));
    specs.push_back(commands::task_command("instance_notify_prefs_save",
        "Saves one instance's notification toggles and webhook override; the notifier follows at once.", prefs_save_body,
        { { "id", "string" }, { "prefs", prefs_type } }, prefs_type, true));
    return specs;
}

} // namespace hostwarden::notify
