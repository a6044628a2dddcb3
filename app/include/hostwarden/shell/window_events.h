#pragma once
// The typed window events: the names the back end may emit to the page, registered once at start with the
// front-end type of their payload, and the emit operation that delivers one to every page listening for it.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace hostwarden::shell {

/// One typed event: its kebab-case name and the front-end type of its payload.
struct TypedEvent {
    std::string name;
    std::string payload_type;
};

/// The registry of typed events. Registering a name twice is a programming error and stops the program.
class TypedEvents {
public:
    void add(std::string name, std::string payload_type);
    bool contains(std::string_view name) const;
    std::vector<TypedEvent> const& events() const { return m_events; }

private:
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
};

} // namespace hostwarden::shell
