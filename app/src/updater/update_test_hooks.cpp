/*
 * In builds with HOSTWARDEN_UPDATE_TEST_HOOKS set, overrides the update origin, key, pins and
 * network route from a JSON file named by an environment variable; in other builds the function
 * does nothing.
 */
#include <cstdlib>
#include <hostwarden/release_trust/update_origin.h>
#include <hostwarden/updater/update_test_hooks.h>
#include <nlohmann/json.hpp>
#include <ward/rt/atomic_file.h>
#include <ward/rt/log.h>

namespace hostwarden::updater {

void apply_update_test_hooks([[maybe_unused]] UpdaterContext& updater)
{
#if HOSTWARDEN_UPDATE_TEST_HOOKS
    // NB: read on the set-up thread before other threads change the environment.
    char const* path = std::getenv("HOSTWARDEN_UPDATE_TEST_CONFIG");
    if (!path || !*path)
        return;
    auto text = ward::rt::read_file(path);
    // Parsing runs without exceptions: malformed text gives a discarded value and an unreadable
    // file gives null. Neither is an object, so both end in the warning below.
    auto json = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json {};
    if (!json.is_object()) {
        ward::rt::log::warn(log_target, "the update test configuration could not be read; the built-in update settings stay", { { "path", path } });
        return;
    }
    // Absent members keep the current setting, so the file may override just one of them.
    updater.updater.origin = json.value("origin", updater.updater.origin);
    updater.updater.pubkey = json.value("pubkey", updater.updater.pubkey);
    updater.policy.publisher_pins = json.value("pins", updater.policy.publisher_pins);
    auto route = release_trust::origin_route();
    if (json.contains("ca_file") && json["ca_file"].is_string())
        route.ca_file = json["ca_file"].get<std::string>();
    // Entries are added to those already in the route, whereas ca_file replaces the earlier value.
    if (json.contains("connect_to") && json["connect_to"].is_array())
        for (auto const& entry : json["connect_to"])
            if (entry.is_string())
                route.connect_to.push_back(entry.get<std::string>());
    route.use_proxy = false;
    release_trust::set_origin_route(route);
    ward::rt::log::warn(log_target, "the update test configuration replaces the built-in update origin, key and pins", { { "origin", updater.updater.origin } });
#endif
}

} // namespace hostwarden::updater
