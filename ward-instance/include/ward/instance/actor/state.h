#pragma once

// The one published state of an instance and the small enumerations three of its variants carry.
// The actor is the only writer; it publishes every change on the instance's latest-value state channel, and the
// manager, the commands and the window read it there. Plain values: copied, compared, printed.

#include <cstdint>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ward::instance {

/// Whether a running server answers its health probes.
enum class Health : std::uint8_t { Healthy, Degraded };

/// Where a stop is.
enum class StopPhase : std::uint8_t { Announcing, Saving, AwaitingExit, VerifyingSave, Force };

/// Where an update or a verify is.
enum class UpdatePhase : std::uint8_t { Draining, Snapshotting, SteamCmd, VerifyingBuild, Relaunching };

std::string_view health_name(Health);
std::string_view stop_phase_name(StopPhase);
std::string_view update_phase_name(UpdatePhase);

/// The variants of `InstanceState`; the order is the variant index used wherever a state is encoded by position.
enum class StateKind : std::uint8_t { NotInstalled, Installing, Stopped, Starting, Running, Stopping, Crashed, CrashLoop, Updating, Broken };

std::string_view state_kind_name(StateKind);

namespace state {

/// No server files in the install directory yet.
struct NotInstalled {
    bool operator==(NotInstalled const&) const = default;
};
/// SteamCMD is installing the server.
struct Installing {
    bool operator==(Installing const&) const = default;
};
/// Installed, no server process.
struct Stopped {
    bool operator==(Stopped const&) const = default;
};
/// A server process was launched and is booting.
struct Starting {
    bool operator==(Starting const&) const = default;
};
/// The server runs and answered its REST API.
struct Running {
    Health health { Health::Healthy };
    /// Empty, or (Degraded) a sentence on why its answers cannot be trusted: a stranger holds its REST port.
    std::string detail {};
    bool operator==(Running const&) const = default;
};
/// A graceful or forced stop is under way.
struct Stopping {
    StopPhase phase { StopPhase::Announcing };
    bool operator==(Stopping const&) const = default;
};
/// The server exited without being asked; `attempt` counts the crashes inside the crash-loop window.
struct Crashed {
    std::uint32_t attempt { 0 };
    bool operator==(Crashed const&) const = default;
};
/// Too many crashes inside the window; automatic restarts are off until an explicit Start.
struct CrashLoop {
    bool operator==(CrashLoop const&) const = default;
};
/// The update pipeline or a verify runs.
struct Updating {
    UpdatePhase phase { UpdatePhase::Draining };
    bool operator==(Updating const&) const = default;
};
/// The actor cannot go on without the operator; the reason is a complete sentence.
struct Broken {
    std::string reason;
    bool operator==(Broken const&) const = default;
};

} // namespace state

/// What the instance's actor is doing with its server right now.
class InstanceState {
public:
    using Value = std::variant<state::NotInstalled, state::Installing, state::Stopped, state::Starting, state::Running, state::Stopping,
        state::Crashed, state::CrashLoop, state::Updating, state::Broken>;

    InstanceState() = default;
    template<typename V>
        requires std::is_constructible_v<Value, V&&>
    InstanceState(V&& value) // Implicit on purpose: `publish_state(state::Stopped {})` reads as the table does.
        : m_value(std::forward<V>(value))
    {
    }

    static InstanceState not_installed() { return state::NotInstalled {}; }
    static InstanceState installing() { return state::Installing {}; }
    static InstanceState stopped() { return state::Stopped {}; }
    static InstanceState starting() { return state::Starting {}; }
    static InstanceState running(Health health = Health::Healthy) { return state::Running { .health = health, .detail = {} }; }
    static InstanceState running(Health health, std::string detail) { return state::Running { .health = health, .detail = std::move(detail) }; }
    static InstanceState stopping(StopPhase phase) { return state::Stopping { phase }; }
    static InstanceState crashed(std::uint32_t attempt) { return state::Crashed { attempt }; }
    static InstanceState crash_loop() { return state::CrashLoop {}; }
    static InstanceState updating(UpdatePhase phase) { return state::Updating { phase }; }
    static InstanceState broken(std::string reason) { return state::Broken { std::move(reason) }; }

    StateKind kind() const { return static_cast<StateKind>(m_value.index()); }
    std::size_t index() const { return m_value.index(); }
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

    /// Same variant, whatever its field says.
    bool same_kind(InstanceState const& other) const { return kind() == other.kind(); }

    /// The printed form: "NotInstalled", "Running { health: Degraded }" (with ", detail: \"d\"" when it has one), "Crashed { attempt: 2 }",
    /// "Broken { reason: \"r\" }" (quotes, backslashes and control characters escaped).
    std::string text() const;

    bool operator==(InstanceState const&) const = default;

private:
    Value m_value;
};

/// The reason as the printed form quotes it: quotes and backslashes escaped, line breaks and tabs as \n, \r, \t
/// and other control characters as \u{XX}, so that a printed state stays on one log line.
std::string quote_reason(std::string_view reason);

} // namespace ward::instance

template<>
struct fmt::formatter<ward::instance::Health> : fmt::formatter<std::string_view> {
    auto format(ward::instance::Health value, format_context& context) const
    {
        return fmt::formatter<std::string_view>::format(ward::instance::health_name(value), context);
    }
};

template<>
struct fmt::formatter<ward::instance::StopPhase> : fmt::formatter<std::string_view> {
    auto format(ward::instance::StopPhase value, format_context& context) const
    {
        return fmt::formatter<std::string_view>::format(ward::instance::stop_phase_name(value), context);
    }
};

template<>
struct fmt::formatter<ward::instance::UpdatePhase> : fmt::formatter<std::string_view> {
    auto format(ward::instance::UpdatePhase value, format_context& context) const
    {
        return fmt::formatter<std::string_view>::format(ward::instance::update_phase_name(value), context);
    }
};

template<>
struct fmt::formatter<ward::instance::StateKind> : fmt::formatter<std::string_view> {
    auto format(ward::instance::StateKind value, format_context& context) const
    {
        return fmt::formatter<std::string_view>::format(ward::instance::state_kind_name(value), context);
    }
};

template<>
struct fmt::formatter<ward::instance::InstanceState> : fmt::formatter<std::string_view> {
    auto format(ward::instance::InstanceState const& value, format_context& context) const
    {
        return fmt::formatter<std::string_view>::format(value.text(), context);
    }
};
