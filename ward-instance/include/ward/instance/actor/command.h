#pragma once

// The eight commands of an actor's mailbox. No command has a reply: a caller learns the outcome from
// the published state, the notes and the handle's counters.

#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <variant>

namespace ward::instance {

/// The commands, in the order of their printed names' list.
enum class CommandKind : std::uint8_t { Install, Start, StopGraceful, StopForce, Update, SetRssThreshold, SetAutoRestart, Shutdown };

/// "Install", "Start", "StopGraceful", "StopForce", "Update", "SetRssThreshold", "SetAutoRestart", "Shutdown": the
/// names the program prints for a command (log field `command`, refusal notes, the manager's refusal texts).
std::string_view command_kind_name(CommandKind);

namespace command {

/// Install the server with SteamCMD.
struct Install {
    bool operator==(Install const&) const = default;
};
/// Launch the server.
struct Start {
    bool operator==(Start const&) const = default;
};
/// Announce, save, shut down, wait.
struct StopGraceful {
    bool operator==(StopGraceful const&) const = default;
};
/// Kill the process tree without saving.
struct StopForce {
    bool operator==(StopForce const&) const = default;
};
/// Update the server, or with `validate` re-check every installed file (a verify).
struct Update {
    std::optional<std::uint64_t> dispatched_for; // The public build that asked for it; used only in explanations.
    bool validate { false };
    bool operator==(Update const&) const = default;
};
/// The memory watchdog's threshold in MB; none disables it.
struct SetRssThreshold {
    std::optional<std::uint32_t> mb;
    bool operator==(SetRssThreshold const&) const = default;
};
/// Turn the restart after a crash on or off.
struct SetAutoRestart {
    bool enabled { false };
    bool operator==(SetAutoRestart const&) const = default;
};
/// Stop the server gracefully if it runs, then end the actor.
struct Shutdown {
    bool operator==(Shutdown const&) const = default;
};

} // namespace command

/// One command of the mailbox.
class ActorCommand {
public:
    using Value = std::variant<command::Install, command::Start, command::StopGraceful, command::StopForce, command::Update,
        command::SetRssThreshold, command::SetAutoRestart, command::Shutdown>;

    ActorCommand() = default;
    template<typename V>
        requires std::is_constructible_v<Value, V&&>
    ActorCommand(V&& value) // Implicit on purpose: `send(command::Start {})`.
        : m_value(std::forward<V>(value))
    {
    }

    CommandKind kind() const { return static_cast<CommandKind>(m_value.index()); }
    std::string_view name() const { return command_kind_name(kind()); }
    template<typename V>
    bool is() const
    {
        return std::holds_alternative<V>(m_value);
    }
    template<typename V>
    V const* get_if() const
    {
        return std::get_if<V>(&m_value);
    }
    Value const& value() const { return m_value; }

    /// StopGraceful, StopForce and Shutdown.
    bool is_stop_class() const;
    /// SetRssThreshold and SetAutoRestart: applied in place wherever they arrive.
    bool is_runtime_setting() const;
    /// Install, Start and Update.
    bool touches_install() const;
    /// What the operator asked for, as a sentence may begin with it: "Force stop", "Verify", "Changing automatic restart".
    std::string_view operator_action() const;

    bool operator==(ActorCommand const&) const = default;

private:
    Value m_value;
};

} // namespace ward::instance

template<>
struct fmt::formatter<ward::instance::CommandKind> : fmt::formatter<std::string_view> {
    auto format(ward::instance::CommandKind value, format_context& context) const
    {
        return fmt::formatter<std::string_view>::format(ward::instance::command_kind_name(value), context);
    }
};

/// Prints the command's name.
template<>
struct fmt::formatter<ward::instance::ActorCommand> : fmt::formatter<std::string_view> {
    auto format(ward::instance::ActorCommand const& value, format_context& context) const
    {
        return fmt::formatter<std::string_view>::format(value.name(), context);
    }
};
