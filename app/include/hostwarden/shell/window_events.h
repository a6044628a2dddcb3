#pragma once
// The typed window events: the names the back end may emit to the page, registered once at start with the
// front-end type of their payload, and the delivery that hands one to every page listening for it.

#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hostwarden::shell {

/// One typed event: its kebab-case name and the front-end type of its payload.
struct TypedEvent {
    std::string name;
    std::string payload_type;
};

/// The registry of typed events, filled at start-up and only read afterwards (from any thread). Registering a
/// name, or a payload type, twice is a programming error and stops the program.
class TypedEvents {
public:
    TypedEvents() = default;
    TypedEvents(TypedEvents const&);
    TypedEvents& operator=(TypedEvents const&);

    void add(std::string name, std::string payload_type);
    bool contains(std::string_view name) const;
    /// The event name bound to a payload type; none when the type has no event.
    std::optional<std::string> name_of(std::string_view payload_type) const;
    std::vector<TypedEvent> events() const;

private:
    mutable std::shared_mutex m_mutex;
    std::vector<TypedEvent> m_events;
};

/// The three typed events of the application, in their registration order.
TypedEvents application_events();

/// Delivers typed events to the page; put into the shared state so that any component can emit.
class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    /// Sends the event to every listener; a name that is not registered is refused (logged, nothing sent).
    virtual bool emit(std::string_view event, nlohmann::json const& payload) = 0;
    /// The same with the payload already written as JSON text, so its members keep their order on the wire.
    virtual bool emit_text(std::string_view event, std::string_view payload_json) = 0;
};

} // namespace hostwarden::shell
