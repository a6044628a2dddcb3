#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <hostwarden/commands/dispatcher.h>
#include <hostwarden/error/cmd_err.h>
#include <ward/rt/log.h>
#include <ward/rt/error.h>

namespace hostwarden::commands {

namespace asio = boost::asio;

namespace {

// What a command answers when its body threw something that carries no text.
constexpr std::string_view unexpected_error = "an unexpected error ended the command";

void answer(Responder& respond, Outcome const& outcome)
{
    if (outcome)
        respond.succeed(*outcome);
    else
        respond.fail(outcome.error().text, outcome.error().remedy, outcome.error().kind, outcome.error().key);
}

// Runs a task body to its end and answers; a body that throws still answers.
asio::awaitable<void> run_task(TaskBody body, Invocation invocation, std::shared_ptr<Responder> respond)
{
    std::string command { invocation.command() };
    try {
        auto outcome = co_await body(std::move(invocation));
        answer(*respond, outcome);
    } catch (...) {
        respond->fail(command_failure(command, ward::rt::exception_text(std::current_exception(), unexpected_error)));
    }
}

} // namespace

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string command_failure(std::string_view command, std::string_view error)
{
    return error::to_cmd_err_text(command, error);
}

CommandSpec in_place_command(std::string_view name, std::string_view doc, InPlaceBody body, std::vector<ArgSpec> args,
                             std::string_view result, bool can_fail)
{
    return CommandSpec { { name, doc, Runs::InPlace, can_fail, std::move(args), result }, std::move(body), {} };
}

CommandSpec task_command(std::string_view name, std::string_view doc, TaskBody body, std::vector<ArgSpec> args,
                         std::string_view result, bool can_fail)
{
    return CommandSpec { { name, doc, Runs::Task, can_fail, std::move(args), result }, {}, std::move(body) };
}

Dispatcher::Dispatcher(std::vector<CommandSpec> commands, asio::any_io_executor runtime, std::shared_ptr<StateMap const> state)
    : m_commands(std::move(commands))
    , m_runtime(std::move(runtime))
    , m_state(std::move(state))
    , m_tasks(m_runtime, "commands")
{
    for (std::size_t i = 0; i < m_commands.size(); ++i) {
        auto const& spec = m_commands[i];
        bool body_ok = spec.runs == Runs::InPlace ? static_cast<bool>(spec.in_place) : static_cast<bool>(spec.task);
        if (find(spec.name) || !body_ok || spec.name.empty()) {
            std::fprintf(stderr, "hostwarden: command %.*s is listed twice or has no body\n", static_cast<int>(spec.name.size()), spec.name.data());
            std::abort();
        }
        if (m_by_length.size() <= spec.name.size())
            m_by_length.resize(spec.name.size() + 1);
        m_by_length[spec.name.size()].push_back(i);
    }
}

CommandSpec const* Dispatcher::find(std::string_view name) const
{
    if (name.size() >= m_by_length.size())
        return nullptr;
    for (auto index : m_by_length[name.size()])
        if (m_commands[index].name == name)
            return &m_commands[index];
    return nullptr;
}

BodyUse Dispatcher::body_use(std::string_view name) const
{
    auto const* spec = find(name);
    if (!spec)
        return BodyUse::NoCommand;
    return spec->args.empty() ? BodyUse::Unread : BodyUse::Read;
}

bool Dispatcher::reads_argument(std::string_view name, std::string_view key) const
{
    auto const* spec = find(name);
    return spec && std::any_of(spec->args.begin(), spec->args.end(), [key](ArgSpec const& arg) { return arg.key == key; });
}

bool Dispatcher::invoke(Call& call)
{
    auto const* spec = find(call.command);
    if (!spec)
        return false;
    Invocation invocation { std::move(call.command), std::move(call.args), std::move(call.window), m_state };
    if (spec->runs == Runs::InPlace) {
        Outcome outcome;
        try {
            outcome = spec->in_place(invocation);
        } catch (...) {
            outcome = std::unexpected(command_failure(spec->name, ward::rt::exception_text(std::current_exception(), unexpected_error)));
        }
        answer(call.respond, outcome);
        return true;
    }
    // The task owns the call from here; the scope cancels it at shutdown and logs what escapes it.
    auto respond = std::make_shared<Responder>(std::move(call.respond));
    m_tasks.spawn(run_task(spec->task, std::move(invocation), respond), spec->name);
    return true;
}

bool Dispatcher::stop(std::chrono::milliseconds budget)
{
    m_tasks.cancel(asio::cancellation_type::terminal);
    return m_tasks.wait_idle(budget);
}

} // namespace hostwarden::commands
