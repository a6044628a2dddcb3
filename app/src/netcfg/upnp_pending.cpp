#include "upnp_pending.h"

#include "upnp_leases.h"

namespace hostwarden::netcfg {

namespace {
constexpr char const* pending_key = "pending_unmaps";
}

std::expected<void, std::string> remember_pending_unmap(std::filesystem::path const& data_root, ward::core::InstanceSpec const& spec)
{
    auto lock = lock_upnp_lease_file();
    auto leases = load_upnp_leases(data_root);
    if (!leases)
        return std::unexpected(leases.error());
    auto& pending = leases->other_keys[pending_key];
    if (!pending.is_object())
        pending = nlohmann::json::object();
    pending[spec.id.text()] = { { "slug", spec.slug }, { "game", spec.ports.game }, { "query", spec.ports.query } };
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
    for (auto const& [instance, entry] : pending->second.items()) {
        auto const game = entry.find("game"), query = entry.find("query"), slug = entry.find("slug");
        if (!entry.is_object() || game == entry.end() || query == entry.end() || slug == entry.end() || !game->is_number_unsigned()
            || !query->is_number_unsigned() || !slug->is_string() || game->get<std::uint64_t>() > 65535 || query->get<std::uint64_t>() > 65535)
            continue;
        found.push_back(PendingUnmap { instance, slug->get<std::string>(), game->get<std::uint16_t>(), query->get<std::uint16_t>() });
    }
    return found;
}

std::expected<void, std::string> drop_pending_unmap(std::filesystem::path const& data_root, std::string const& instance, bool with_lease)
{
    auto lock = lock_upnp_lease_file();
    auto leases = load_upnp_leases(data_root);
    if (!leases)
        return std::unexpected(leases.error());
    bool changed = with_lease && leases->mapped_at_ms.erase(instance) > 0;
    if (auto pending = leases->other_keys.find(pending_key); pending != leases->other_keys.end() && pending->second.is_object()) {
        changed = pending->second.erase(instance) > 0 || changed;
        if (pending->second.empty())
            leases->other_keys.erase(pending);
    }
    if (!changed)
        return {};
    return save_upnp_leases(data_root, *leases);
}

} // namespace hostwarden::netcfg
