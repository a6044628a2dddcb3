/*
 * Keeps the crash reporter's list of admin passwords in step with the instance registry. One
 * refresh runs at once, then one after each burst of manager events, until the event channel
 * closes or the manager is gone.
 */
#include <hostwarden/startup/secret_feed.h>

#include <hostwarden/reporter/known_secrets.h>
#include <string>
#include <variant>
#include <vector>

namespace hostwarden::startup {

void refresh_instance_secrets(ward::instance::InstanceManager& manager)
{
    std::vector<std::string> passwords;
    for (auto const& [spec, state] : manager.list_instances())
        passwords.push_back(spec.admin_password);
    reporter::replace_instance_secrets(passwords);
}

boost::asio::awaitable<void> follow_instance_secrets(std::weak_ptr<ward::instance::InstanceManager> manager,
                                                     ward::instance::EventReceiver events)
{
    auto refresh = [&manager] {
        // The strong reference lasts for one refresh only, so this coroutine does not keep the
        // manager alive while it waits in recv.
        auto held = manager.lock();
        if (held)
            refresh_instance_secrets(*held);
        return held != nullptr;
    };
    if (!refresh())
        co_return;
    for (;;) {
        auto item = co_await events.recv();
        if (std::holds_alternative<ward::rt::BroadcastClosed>(item))
            co_return;
        // One refresh for what has piled up: console lines come in runs.
        while (auto more = events.try_recv())
            if (std::holds_alternative<ward::rt::BroadcastClosed>(*more))
                break;
        // A close met while draining leaves only the inner loop, so this refresh still runs.
        if (!refresh())
            co_return;
    }
}

} // namespace hostwarden::startup
