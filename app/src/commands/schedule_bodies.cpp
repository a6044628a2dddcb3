#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/id_args.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/schedule_records.h>
#include <ward/instance/schedule/commands.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;
using startup::AppState;

JsonText tasks_json(std::vector<ward::instance::ScheduledTaskDto> const& tasks)
{
    wire::JsonWriter out;
    wire::write_array(out, std::span { tasks }, types::write_scheduled_task);
    return { out.take() };
}

Outcome schedule_get_body(Invocation& invocation)
{
    auto found = instance_target(invocation);
    if (!found)
        return std::unexpected(std::move(found).error());
    auto rows = ward::instance::schedule_get(*found->state->manager, found->id);
    if (!rows)
        return std::unexpected(error::to_cmd_err("schedule_get", rows.error()));
    return tasks_json(*rows);
}

asio::awaitable<Outcome> schedule_save_body(Invocation invocation)
{
    auto found = instance_target(invocation);
    if (!found)
        co_return std::unexpected(std::move(found).error());
    auto entries = invocation.record<std::vector<ward::instance::ScheduledTaskDto>>("entries", types::read_scheduled_tasks);
    if (!entries)
        co_return std::unexpected(std::move(entries).error());
    auto saved = co_await ward::instance::schedule_save(found->state->manager, found->id, std::move(*entries));
    if (!saved)
        co_return std::unexpected(error::to_cmd_err("schedule_save", saved.error()));
    wire::JsonWriter out;
    types::write_schedule_save_result(out, *saved);
    co_return JsonText { out.take() };
}

asio::awaitable<Outcome> schedule_run_now_body(Invocation invocation)
{
    auto found = instance_target(invocation);
    if (!found)
        co_return std::unexpected(std::move(found).error());
    auto task_text = invocation.text("taskId");
    if (!task_text)
        co_return std::unexpected(std::move(task_text).error());
    auto task = parse_uuid_arg("schedule_run_now", *task_text);
    if (!task)
        co_return std::unexpected(std::move(task).error());
    auto fired = co_await ward::instance::schedule_run_now(found->state->manager, found->id, *task);
    if (!fired)
        co_return std::unexpected(error::to_cmd_err("schedule_run_now", fired.error()));
    co_return nullptr;
}

} // namespace

std::vector<CommandBody> schedule_bodies()
{
    return {
        { "schedule_get", schedule_get_body, {} },
        { "schedule_save", {}, schedule_save_body },
        { "schedule_run_now", {}, schedule_run_now_body },
    };
}

} // namespace hostwarden::commands
