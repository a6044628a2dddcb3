// Read-only tiles of the server page: the newest server log (opened for the operator after a crash), the machine's
// installed memory, and the size of the live world save. All file and system queries run on the blocking pool: an
// install folder may lie on a slow or disconnected drive.

#include <hostwarden/commands/blocking_job.h>
#include <hostwarden/commands/bodies.h>
#include <hostwarden/commands/instance_command.h>
#include <hostwarden/commands/instance_info.h>
#include <hostwarden/error/cmd_err.h>
#include <hostwarden/startup/app_state.h>
#include <hostwarden/wire/json_writer.h>
#include <ward/instance/manager/registry.h>

namespace hostwarden::commands {

namespace {

namespace asio = boost::asio;

asio::awaitable<Outcome> crash_log_path_body(Invocation invocation)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto spec = target->state->manager->find_instance_spec(target->id);
    if (!spec)
        co_return std::unexpected(error::to_cmd_err("crash_log_path", "unknown instance"));
    auto job = [install_dir = spec->install_dir] { return newest_log_file(install_dir); };
    auto newest = co_await run_blocking_job("crash_log_path", std::move(job));
    if (!newest)
        co_return std::unexpected(std::move(newest).error());
    if (!*newest)
        co_return nullptr;
    co_return **newest;
}

asio::awaitable<Outcome> system_memory_mb_body(Invocation)
{
    auto job = [] { return total_memory_mib(); };
    auto total = co_await run_blocking_job("system_memory_mb", std::move(job));
    // The query itself cannot fail; a job that did not finish answers what an unanswered query does.
    co_return total.value_or(0);
}

asio::awaitable<Outcome> save_file_size_body(Invocation invocation)
{
    auto target = instance_target(invocation);
    if (!target)
        co_return std::unexpected(std::move(target).error());
    auto spec = target->state->manager->find_instance_spec(target->id);
    if (!spec)
        co_return std::unexpected(error::to_cmd_err("save_file_size", "unknown instance"));
    auto job = [install_dir = spec->install_dir] { return level_sav_size(install_dir); };
    auto size = co_await run_blocking_job("save_file_size", std::move(job));
    if (!size)
        co_return std::unexpected(std::move(size).error());
    // `json_optional_f64_response`: a finite number as a number, anything else as null.
    wire::JsonWriter out;
    out.optional_f64(*size);
    co_return JsonText { out.take() };
}

} // namespace

std::vector<CommandBody> instance_info_bodies()
{
    return {
        { "crash_log_path", {}, crash_log_path_body },
        { "system_memory_mb", {}, system_memory_mb_body },
        { "save_file_size", {}, save_file_size_body },
    };
}

} // namespace hostwarden::commands
