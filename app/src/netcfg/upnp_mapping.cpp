#include "upnp_mapping.h"

#include "upnp_leases.h"
#include "upnp_pending.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <ward/rt/log.h>

namespace hostwarden::netcfg {

namespace {

constexpr std::string_view log_target = "hostwarden_lib::netcfg";

std::string no_gateway(std::string_view why) { return fmt::format("could not find a UPnP-capable router on this network: {}", why); }

// The second look-up's verdict: nothing when the instance is still the one found first, with the same ports.
std::optional<std::string> changed_during_search(ward::core::InstanceSpec const& first, std::optional<ward::core::InstanceSpec> const& now)
{
    if (!now)
        return fmt::format("{} was deleted while this machine was still looking for a router, so nothing was mapped", first.name);
    if (now->id != first.id)
        return fmt::format("{} was replaced while this machine was still looking for a router, so nothing was mapped", first.name);
    if (now->ports.game != first.ports.game || now->ports.query != first.ports.query)
        return fmt::format("{}'s ports changed while this machine was still looking for a router (they are now UDP {} and {}), so nothing was mapped — try "
                           "Map again",
                           first.name, now->ports.game, now->ports.query);
    return std::nullopt;
}

std::string description_of(ward::core::InstanceSpec const& spec) { return fmt::format("Hostwarden {}", spec.slug); }

// Whom the gateway forwards a port to, for a sentence: "192.168.77.20 (“Game console”)".
std::string holder(UpnpEntry const& entry)
{
    return entry.description.empty() ? entry.client : fmt::format("{} (“{}”)", entry.client, entry.description);
}

// Only a mapping to this machine under this instance's description is ours.
bool ours(UpnpEntry const& entry, std::string const& lan, std::string const& description) { return entry.client == lan && entry.description == description; }

// A refused add, with the device that holds the port when the gateway says so.
std::string refusal(UpnpGateway& gateway, std::uint16_t port, std::string const& why, std::string const& lan, std::string const& description)
{
    auto text = fmt::format("router refused to map UDP port {}: {}", port, why);
    if (auto held = gateway.port_mapping(port); held && *held && !ours(**held, lan, description))
        text += fmt::format(" — it forwards UDP {} to {}", port, holder(**held));
    return text;
}

} // namespace

std::expected<void, std::string> upnp_map_ports(UpnpClient& client, MapRequest const& request)
{
    auto const& first = request.spec;
    auto const instance = first.id.text();
    // A lease that still runs is renewed where it was made: another router answering first is not where the
    // ports are forwarded. An expired lease binds no router (its mappings ran out).
    UpnpRouter renew_on;
    {
        auto const now = request.now_ms();
        auto lock = lock_upnp_lease_file();
        if (auto leases = load_upnp_leases(request.data_root))
            if (auto at = leases->mapped_at_ms.find(instance); at != leases->mapped_at_ms.end() && now >= at->second && now - at->second < upnp_lease_ms)
                renew_on = recorded_router(*leases, instance);
    }
    auto gateway = renew_on.known() ? client.find_router(renew_on) : client.find_gateway();
    if (!gateway)
        return std::unexpected(no_gateway(gateway.error()));
    // The address the router saw this machine come from: with a VPN holding the default route, the address the
    // system would use towards the internet is not one the router can forward to.
    auto const lan = (*gateway)->lan_address();
    boost::system::error_code unparsable;
    (void)boost::asio::ip::make_address_v4(lan, unparsable);
    if (lan.empty() || unparsable)
        return std::unexpected(std::string { "could not determine this machine's LAN address: the router did not tell which address of this machine reached it" });
    if (auto changed = changed_during_search(first, request.look_up_again()))
        return std::unexpected(std::move(*changed));

    auto const router = (*gateway)->router();
    auto const previous_router = lease_router(request.data_root, instance);
    // On record before the router is asked: a mapping that reached the router can always be removed later.
    auto const replaced = record_upnp_lease(request.data_root, instance, request.now_ms(), router);
    if (!replaced)
        return std::unexpected(replaced.error());

    std::vector<std::uint16_t> mapped;
    std::optional<std::string> refused;
    std::optional<std::string> unanswered;
    auto const description = description_of(first);
    for (auto port : { first.ports.game, first.ports.query }) {
        auto added = (*gateway)->add_port_mapping(UpnpMapping { port, lan, description });
        if (!added && added.error().unanswered) {
            // What the router did is not known: the port may be forwarded for this lease once it wakes.
            mapped.push_back(port);
            unanswered = fmt::format("the router did not answer the request to map UDP port {} ({}), so whether it forwards that port is not known; the "
                                     "mapping is kept on record — the status asks the router, and Unmap removes what it holds",
                                     port, added.error().text);
            break;
        }
        if (!added) {
            refused = refusal(**gateway, port, added.error().text, lan, description);
            break;
        }
        mapped.push_back(port);
    }
    // What was added replaced whatever that router held for those ports: no earlier unmap may take it away now.
    if (!mapped.empty())
        if (auto released = release_pending_ports(request.data_root, instance, router, mapped); !released)
            ward::rt::log::warn(log_target, "the UPnP lease file could not note that this instance's mapping replaced an earlier one",
                                { { "instance", instance }, { "error", released.error() } });
    // The lease stays: its ports may be forwarded, so the status confirms them with the router, and Unmap removes them.
    if (unanswered)
        return std::unexpected(std::move(*unanswered));
    if (!refused)
        return {};

    std::vector<std::uint16_t> kept;
    for (auto port : mapped) {
        auto deleted = (*gateway)->delete_port_mapping(port);
        if (!deleted || *deleted != UpnpDeleted::Removed) {
            kept.push_back(port);
            ward::rt::log::warn(log_target,
                "a partially-applied UPnP mapping could not be rolled back; the lease record recorded before the router calls is what keeps it removable",
                { { "port", std::to_string(port) }, { "error", deleted ? std::string { "the router had no such mapping" } : deleted.error() } });
        }
    }
    if (!kept.empty()) {
        // Shown as what it is, and removed by the next map or start that reaches that router, or by Unmap.
        PendingUnmap const pending { .instance = instance, .slug = first.slug, .ports = kept, .router = router, .why = PendingWhy::Rollback };
        if (auto remembered = remember_pending_unmap(request.data_root, pending); !remembered)
            ward::rt::log::warn(log_target, "a port that stayed mapped could not be kept for a later unmap", { { "instance", instance }, { "error", remembered.error() } });
        return std::unexpected(fmt::format("{} (an earlier port stayed mapped and could not be removed again — use Unmap once the router is reachable)", *refused));
    }
    // The entry this map replaced goes back: a lease taken by an earlier map may still be held by the router.
    if (auto restored = restore_upnp_lease(request.data_root, instance, *replaced, previous_router); !restored)
        ward::rt::log::warn(log_target, "a fully rolled-back UPnP map could not drop its lease record; the UI will offer an Unmap that has nothing left to remove",
            { { "error", restored.error() } });
    return std::unexpected(std::move(*refused));
}

UnmapTarget unmap_target(ward::core::InstanceSpec const& spec, UpnpRouter router)
{
    return UnmapTarget { .slug = spec.slug, .ports = { spec.ports.game, spec.ports.query }, .router = std::move(router) };
}

std::expected<void, UnmapFailure> upnp_unmap_ports(UpnpClient& client, UnmapTarget const& target)
{
    auto const& ports = target.ports;
    auto gateway = client.find_router(target.router);
    if (!gateway)
        return std::unexpected(UnmapFailure { ports, no_gateway(gateway.error()), true });
    std::vector<std::uint16_t> refused_ports;
    std::vector<std::string> refusals;
    auto const lan = (*gateway)->lan_address();
    auto const description = fmt::format("Hostwarden {}", target.slug);
    for (auto port : ports) {
        // Only a mapping to this machine under this instance's description is ours: on a router that lets any
        // device map for any other, a delete by port alone would take another device's forwarding away.
        auto held = (*gateway)->port_mapping(port);
        if (!held) {
            refused_ports.push_back(port);
            refusals.push_back(fmt::format("could not read the router's UDP port {} mapping, so it was left in place: {}", port, held.error()));
            continue;
        }
        if (!*held)
            continue;
        if (!ours(**held, lan, description)) {
            ward::rt::log::warn(log_target, "the router forwards this port to another device, so its mapping was left in place",
                                { { "port", std::to_string(port) }, { "holder", holder(**held) }, { "instance", target.slug } });
            continue;
        }
        auto deleted = (*gateway)->delete_port_mapping(port);
        if (deleted)
            continue;
        refused_ports.push_back(port);
        refusals.push_back(fmt::format("router refused to remove the UDP port {} mapping: {}", port, deleted.error()));
    }
    if (refusals.empty())
        return {};
    return std::unexpected(UnmapFailure { refused_ports,
        fmt::format("{} (UDP {} may still be forwarded to this machine — use Unmap again once the router is reachable)", fmt::join(refusals, "; "),
                    fmt::join(refused_ports, " and ")),
        false });
}

types::UpnpStatusDto upnp_lease_status(std::filesystem::path const& data_root, std::string const& instance, std::uint64_t now_ms)
{
    // A mapping that may hold in part or whole (a map whose rollback failed, an unmap that did not reach the
    // router or was refused) is neither "mapped" nor "not mapped": the status says which it is.
    std::optional<types::UpnpPending> pending;
    for (auto const& each : pending_unmaps(data_root))
        if (each.instance == instance)
            pending = each.why == PendingWhy::Unreached ? types::UpnpPending::UnmapUnreached
                : each.why == PendingWhy::Refused       ? types::UpnpPending::UnmapRefused
                                                        : types::UpnpPending::RollbackFailed;
    auto lock = lock_upnp_lease_file();
    auto leases = load_upnp_leases(data_root);
    lock.unlock();
    if (!leases) {
        ward::rt::log::warn(log_target, "the UPnP lease file could not be read for status", { { "error", leases.error() }, { "instance", instance } });
        return {};
    }
    auto found = leases->mapped_at_ms.find(instance);
    if (found == leases->mapped_at_ms.end()) {
        types::UpnpStatusDto none;
        none.pending = pending;
        return none;
    }
    auto const max = std::numeric_limits<std::uint64_t>::max();
    auto const expiry = found->second > max - upnp_lease_ms ? max : found->second + upnp_lease_ms;
    return types::UpnpStatusDto {
        .mapped = now_ms < expiry && !pending,
        .lease_expires_ms = static_cast<double>(expiry),
        .lease_remaining_ms = static_cast<double>(expiry > now_ms ? expiry - now_ms : 0),
        .pending = pending,
    };
}

types::UpnpStatusDto upnp_router_checked_status(UpnpClient& client, ward::core::InstanceSpec const& spec, types::UpnpStatusDto recorded,
                                                UpnpRouter const& router)
{
    if (!recorded.mapped)
        return recorded;
    // The record cannot be confirmed: it keeps its answer, so Unmap stays offered for ports that may be forwarded.
    auto const unconfirmed = [&](std::string const& why) {
        ward::rt::log::info(log_target, "the router could not be asked whether it still holds this instance's UPnP mapping; the status answers from the lease record",
                            { { "instance", spec.slug }, { "error", why } });
        return recorded;
    };
    auto gateway = client.find_router(router);
    if (!gateway)
        return unconfirmed(no_gateway(gateway.error()));
    auto const lan = (*gateway)->lan_address();
    auto const description = description_of(spec);
    std::vector<std::uint16_t> held_ports;
    std::vector<std::uint16_t> gone_ports;
    // The router's own clock decides when its mappings end: the shortest lease it reports is the one left.
    std::optional<std::uint32_t> router_left;
    for (auto port : { spec.ports.game, spec.ports.query }) {
        auto held = (*gateway)->port_mapping(port);
        if (!held)
            return unconfirmed(fmt::format("could not read the router's UDP port {} mapping: {}", port, held.error()));
        if (*held && ours(**held, lan, description)) {
            held_ports.push_back(port);
            if (auto const left = (*held)->lease_left_seconds)
                router_left = std::min(router_left.value_or(*left), *left);
            continue;
        }
        gone_ports.push_back(port);
        ward::rt::log::warn(log_target, "the router no longer holds this instance's UPnP mapping of a port (it restarted, the mapping was removed there, or a map ended before it)",
                            { { "instance", spec.slug }, { "port", std::to_string(port) },
                              { "holder", *held ? holder(**held) : std::string { "nobody" } } });
    }
    if (gone_ports.empty()) {
        if (router_left)
            recorded.lease_remaining_ms = static_cast<double>(*router_left) * 1000.0;
        return recorded;
    }
    recorded.mapped = false;
    // One port still forwarded (a map cut short by a crash or an unanswered add) is neither mapped nor not mapped.
    if (!held_ports.empty())
        recorded.pending = types::UpnpPending::PartlyMapped;
    return recorded;
}

} // namespace hostwarden::netcfg
