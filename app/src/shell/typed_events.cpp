#include <cstdio>
#include <cstdlib>
#include <hostwarden/shell/window_events.h>

namespace hostwarden::shell {

void TypedEvents::add(std::string name, std::string payload_type)
{
    if (contains(name)) {
        std::fprintf(stderr, "hostwarden: the window event %s is registered twice\n", name.c_str());
        std::abort();
    }
    m_events.push_back({ std::move(name), std::move(payload_type) });
}

bool TypedEvents::contains(std::string_view name) const
{
    for (auto const& event : m_events)
        if (event.name == name)
            return true;
    return false;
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
