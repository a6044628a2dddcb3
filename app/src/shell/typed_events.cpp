/*
 * Keeps a list that pairs event names with payload types and searches it linearly from either
 * side. Readers share m_mutex and writers hold it alone; add keeps names and payload types unique,
 * so a lookup has at most one match.
 */
#include <cstdio>
#include <cstdlib>
#include <hostwarden/shell/window_events.h>
#include <mutex>

namespace hostwarden::shell {

TypedEvents::TypedEvents(TypedEvents const& other)
    : m_events(other.events())
{
}

TypedEvents& TypedEvents::operator=(TypedEvents const& other)
{
    if (this != &other) {
        // Copied before m_mutex is taken, so two locks are never held together and crossed
        // assignments (a = b beside b = a) cannot deadlock.
        auto events = other.events();
        std::unique_lock lock { m_mutex };
        m_events = std::move(events);
    }
    return *this;
}

void TypedEvents::add(std::string name, std::string payload_type)
{
    std::unique_lock lock { m_mutex };
    for (auto const& event : m_events) {
        // Either half matching is fatal: a second name for "AppExitRequested" aborts just as a
        // repeated name does.
        if (event.name == name || event.payload_type == payload_type) {
            std::fprintf(stderr, "hostwarden: the window event %s (payload %s) is registered twice\n", name.c_str(), payload_type.c_str());
            std::abort();
        }
    }
    m_events.push_back({ std::move(name), std::move(payload_type) });
}

bool TypedEvents::contains(std::string_view name) const
{
    std::shared_lock lock { m_mutex };
    for (auto const& event : m_events)
        if (event.name == name)
            return true;
    return false;
}

// Returns a copy of the name, which stays valid after the lock is released.
std::optional<std::string> TypedEvents::name_of(std::string_view payload_type) const
{
    std::shared_lock lock { m_mutex };
    for (auto const& event : m_events)
        if (event.payload_type == payload_type)
            return event.name;
    return std::nullopt;
}

std::vector<TypedEvent> TypedEvents::events() const
{
    std::shared_lock lock { m_mutex };
    return m_events;
}

TypedEvents application_events()
{
    TypedEvents events;
    events.add("app-exit-requested", "AppExitRequested");
    events.add("app-update-available", "AppUpdateAvailable");
    events.add("app-update-install-state", "AppUpdateInstallState");
    return events;
}

} // namespace hostwarden::shell
