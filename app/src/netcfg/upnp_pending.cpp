#include "upnp_pending.h"

#include "upnp_leases.h"

#include <algorithm>

namespace hostwarden::netcfg {

namespace {

constexpr char const* pending_key = "pending_unmaps";

std::string_view why_text(PendingWhy why)
{
    switch (why) {
    case PendingWhy::Unreached:
        return "unreached";
    case PendingWhy::Refused:
        return "refused";
    case PendingWhy::Rollback:
        return "rollback";
    }
    return "unreached";
}

std::optional<std::uint16_t> port_of(nlohmann::json const& value)
{
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0 || value.get<std::uint64_t>() > 65535)
        return std::nullopt;
    return value.get<std::uint16_t>();
}

// One entry as read: the current form with "ports", or an earlier one with "game" and "query".
std::optional<PendingUnmap> read_entry(std::string const& instance, nlohmann::json const& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    auto const slug = entry.find("slug");
    if (slug == entry.end() || !slug->is_string())
        return std::nullopt;
    PendingUnmap pending;
    pending.instance = instance;
    pending.slug = slug->get<std::string>();
    if (auto ports = entry.find("ports"); ports != entry.end()) {
        if (!ports->is_array())
            return std::nullopt;
        for (auto const& each : *ports) {
            auto port = port_of(each);
            if (!port)
                return std::nullopt;
            pending.ports.push_back(*port);
        }
    } else {
        auto const game = entry.find("game"), query = entry.find("query");
        if (game == entry.end() || query == entry.end() || !port_of(*game) || !port_of(*query))
            return std::nullopt;
        pending.ports = { *port_of(*game), *port_of(*query) };
    }
    if (auto router = entry.find("router"); router != entry.end() && router->is_object()) {
        pending.router.location = router->value("location", std::string {});
        pending.router.udn = router->value("udn", std::string {});
    }
    if (auto why = entry.find("why"); why != entry.end() && why->is_string()) {
        if (*why == "refused")
            pending.why = PendingWhy::Refused;
        else if (*why == "rollback")
            pending.why = PendingWhy::Rollback;
    }
    return pending;
}

// NB: no "game" and "query" keys: a build that reads only those skips the entry rather than remove ports that
// another instance has mapped since.
nlohmann::json entry_of(PendingUnmap const& pending)
{
    return {
        { "slug", pending.slug },
        { "ports", pending.ports },
        { "router", { { "location", pending.router.location }, { "udn", pending.router.udn } } },
        { "why", why_text(pending.why) },
    };
}

// Both known and the same router, or one of them unknown (a record made on the first router that answered).
bool may_be_same_router(UpnpRouter const& a, UpnpRouter const& b) { return !a.known() || !b.known() || UpnpClient::same_router(a, b); }

} // namespace

std::expected<void, std::string> remember_pending_unmap(std::filesystem::path const& data_root, PendingUnmap const& pending)
{
    auto lock = lock_upnp_lease_file();
    auto leases = load_upnp_leases(data_root);
    if (!leases)
        return std::unexpected(leases.error());
    auto& all = leases->other_keys[pending_key];
    if (!all.is_object())
        all = nlohmann::json::object();
    all[pending.instance] = entry_of(pending);
    return save_upnp_leases(data_root, *leases);
}

std::vector<PendingUnmap> pending_unmaps(std::filesystem::path const& data_root)
{
    auto lock = lock_upnp_lease_file();
    auto leases = load_upnp_leases(data_root);
    std::vector<PendingUnmap> found;
    if (!leases)
        return found;
    auto const pending = leases->other_keys.find(pending_key);
    if (pending == leases->other_keys.end() || !pending->second.is_object())
        return found;
    for (auto const& [instance, entry] : pending->second.items())
        if (auto read = read_entry(instance, entry))
            found.push_back(std::move(*read));
    return found;
}

std::expected<void, std::string> drop_pending_unmap(std::filesystem::path const& data_root, std::string const& instance, bool with_lease)
{
    auto lock = lock_upnp_lease_file();
    auto leases = load_upnp_leases(data_root);
    if (!leases)
        return std::unexpected(leases.error());
    bool changed = with_lease && erase_upnp_lease(*leases, instance);
    if (auto pending = leases->other_keys.find(pending_key); pending != leases->other_keys.end() && pending->second.is_object()) {
        changed = pending->second.erase(instance) > 0 || changed;
        if (pending->second.empty())
            leases->other_keys.erase(pending);
    }
    if (!changed)
        return {};
    return save_upnp_leases(data_root, *leases);
}

std::expected<void, std::string> release_pending_ports(std::filesystem::path const& data_root, std::string const& instance, UpnpRouter const& router,
                                                       std::vector<std::uint16_t> const& ports)
{
    auto lock = lock_upnp_lease_file();
    auto leases = load_upnp_leases(data_root);
    if (!leases)
        return std::unexpected(leases.error());
    auto all = leases->other_keys.find(pending_key);
    if (all == leases->other_keys.end() || !all->second.is_object())
        return {};
    bool changed = false;
    std::vector<std::string> emptied;
    for (auto& [owner, entry] : all->second.items()) {
        auto read = read_entry(owner, entry);
        if (!read || !may_be_same_router(read->router, router))
            continue;
        auto const before = read->ports.size();
        std::erase_if(read->ports, [&](std::uint16_t port) { return std::ranges::find(ports, port) != ports.end(); });
        if (read->ports.size() == before)
            continue;
        changed = true;
        if (read->ports.empty())
            emptied.push_back(owner);
        else
            entry = entry_of(*read);
    }
    for (auto const& owner : emptied) {
        all->second.erase(owner);
        // Another instance's lease, whose unmap this was, now stands for nothing the router forwards for it.
        if (owner != instance)
            erase_upnp_lease(*leases, owner);
    }
    if (all->second.empty())
        leases->other_keys.erase(all);
    if (!changed)
        return {};
    return save_upnp_leases(data_root, *leases);
}

} // namespace hostwarden::netcfg
