#pragma once
// The one entry from the page to the commands: exact name matching, in-place commands on the thread that
// delivered the call (the main loop), the others as tasks of the runtime in the dispatcher's task scope, every
// call answered exactly once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <ostream>
#include <hostwarden/commands/call.h>
#include <hostwarden/commands/invocation.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <ward/rt/task_scope.h>

namespace hostwarden::commands {

/// A command's failure: the operator's sentence and, where the operator can mend it by hand, the exact command to
/// run. The command travels as a field of its own, so the window never has to cut it out of a sentence that may
/// have been shortened. A failure the window treats apart carries a `kind` (a fixed name such as
/// `failure_kind::release_not_published`), so the window branches on that, never on the sentence. A refusal of one
/// setting of the settings file also names that setting's `key`, so the window can mark its field.
struct Failure {
    std::string text;
    std::string remedy {};
    std::string kind {};
    std::string key {};

    Failure(std::string text_)
        : text(std::move(text_))
    {
    }
    Failure(std::string_view text_)
        : text(text_)
    {
    }
    Failure(char const* text_)
        : text(text_)
    {
    }
    Failure(std::string text_, std::string remedy_)
        : text(std::move(text_))
        , remedy(std::move(remedy_))
    {
    }

    /// The same failure with a kind the window branches on.
    Failure with_kind(std::string_view kind_) &&
    {
        kind = kind_;
        return std::move(*this);
    }

    /// The same failure as the refusal of the setting `key_` (kind `failure_kind::setting_refused`).
    Failure about_setting(std::string_view key_) &&;

    friend bool operator==(Failure const& failure, std::string_view text) { return failure.text == text; }
    friend std::ostream& operator<<(std::ostream& out, Failure const& failure) { return out << failure.text; }
};

/// The kinds of failure the window tells apart; each name is part of the wire contract with the front end.
namespace failure_kind {
/// `app_update_check`: the channel has no release published at all (nothing to install, not an outage).
inline constexpr std::string_view release_not_published = "release_not_published";
/// `settings_save`: the settings file cannot hold the value of the failure's `key` as it was sent.
inline constexpr std::string_view setting_refused = "setting_refused";
} // namespace failure_kind

inline Failure Failure::about_setting(std::string_view key_) &&
{
    kind = failure_kind::setting_refused;
    key = key_;
    return std::move(*this);
}

/// A body's result: the JSON to answer, or the failure.
using Outcome = std::expected<Reply, Failure>;

/// A body that runs in place on the main loop. It must not block.
using InPlaceBody = std::function<Outcome(Invocation&)>;
/// A body that runs as a task of the runtime; a plain coroutine function (no capturing lambda).
using TaskBody = std::function<boost::asio::awaitable<Outcome>(Invocation)>;

enum class Runs { InPlace, Task };

/// One argument in the catalogue: the key the page sends and its front-end type.
struct ArgSpec {
    std::string_view key;
    std::string_view type; // TypeScript type text, e.g. "string", "number | null".
    bool optional { false };
};

/// What the catalogue says of one command: what the page sends, how it runs and what it answers.
struct CommandDescription {
    std::string_view name;
    std::string_view doc;
    Runs runs { Runs::Task };
    bool can_fail { true };
    std::vector<ArgSpec> args;
    std::string_view result { "null" }; // TypeScript type of the success value.
};

/// One command as the dispatcher runs it: its description and its body.
struct CommandSpec : CommandDescription {
    InPlaceBody in_place;
    TaskBody task;
};

/// A command run in place.
CommandSpec in_place_command(std::string_view name, std::string_view doc, InPlaceBody body, std::vector<ArgSpec> args,
                             std::string_view result, bool can_fail);
/// A command run as a task.
CommandSpec task_command(std::string_view name, std::string_view doc, TaskBody body, std::vector<ArgSpec> args,
                         std::string_view result, bool can_fail);

/// Dispatches calls to the commands of one list. Holds no state beyond the list and its running tasks.
class Dispatcher {
public:
    /// A name listed twice is a programming error and stops the program.
    Dispatcher(std::vector<CommandSpec> commands, boost::asio::any_io_executor runtime, std::shared_ptr<StateMap const> state);

    /// Handles one call on the thread that delivered it. True when the name is a command: the call has been
    /// answered (in place) or will be by its task. False for any other name; the call is left unanswered with
    /// the caller, who answers "Command <name> not found".
    bool invoke(Call& call);

    /// Cancels the running command tasks (each still answers its call, usually with its failure text) and waits
    /// up to the budget until none runs; true when none does. Blocks the calling thread: the main thread at
    /// shutdown, never a runtime worker.
    bool stop(std::chrono::milliseconds budget);
    /// Command tasks still running.
    std::size_t running() const { return m_tasks.active(); }

    std::span<CommandSpec const> commands() const { return m_commands; }
    CommandSpec const* find(std::string_view name) const;
    /// What the command of `name` makes of a call's body, from its catalogued keys: the bridge asks before it
    /// reads the body. Safe from any thread, since the list never changes.
    BodyUse body_use(std::string_view name) const;
    /// Whether the command of `name` reads the argument `key` (a catalogued key): a repeated key inside one it does
    /// not read is ignored, as the argument is. Safe from any thread.
    bool reads_argument(std::string_view name, std::string_view key) const;

private:
    std::vector<CommandSpec> m_commands;
    // Candidates by name length: matching compares whole names, allocates nothing and hashes nothing.
    std::vector<std::vector<std::size_t>> m_by_length;
    boost::asio::any_io_executor m_runtime;
    std::shared_ptr<StateMap const> m_state;
    // Last, so it is destroyed first: its destructor cancels what still runs.
    ward::rt::TaskScope m_tasks;
};

/// The shell's answer to a name no dispatcher knows.
std::string command_not_found(std::string_view name);

/// A command's failure text "<command> failed: <error>", formed and logged by the shared failure text.
std::string command_failure(std::string_view command, std::string_view error);

} // namespace hostwarden::commands
