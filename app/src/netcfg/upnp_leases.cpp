#include "upnp_leases.h"

#include <cerrno>
#include <fmt/format.h>
#include <ward/rt/atomic_file.h>

namespace hostwarden::netcfg {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t readable_schema = 1;

fs::path lease_file(fs::path const& data_root) { return data_root / "upnp.json"; }

std::string refusal(fs::path const& path, std::string_view why)
{
    return fmt::format("the UPnP lease file {} could not be parsed ({}); refusing to overwrite it, because doing so would discard every router "
                       "mapping Hostwarden is still holding. Move it aside to start a fresh record.",
                       path.string(), why);
}

// A value indented as it would sit one level into the top object.
std::string nested(nlohmann::json const& value)
{
    auto const text = value.dump(2);
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += "  ";
    }
    return out;
}

void set_router(UpnpLeases& leases, std::string const& instance, UpnpRouter const& router, std::uint64_t at_ms)
{
    auto& routers = leases.other_keys[lease_routers_key];
    if (!routers.is_object())
        routers = nlohmann::json::object();
    routers[instance] = { { "location", router.location }, { "udn", router.udn }, { "mapped_at_ms", at_ms } };
}

bool erase_router(UpnpLeases& leases, std::string const& instance)
{
    auto routers = leases.other_keys.find(lease_routers_key);
    if (routers == leases.other_keys.end() || !routers->second.is_object())
        return false;
    bool const erased = routers->second.erase(instance) > 0;
    if (routers->second.empty())
        leases.other_keys.erase(routers);
    return erased;
}

} // namespace

UpnpRouter recorded_router(UpnpLeases const& leases, std::string const& instance)
{
    auto const lease = leases.mapped_at_ms.find(instance);
    auto const routers = leases.other_keys.find(lease_routers_key);
    if (lease == leases.mapped_at_ms.end() || routers == leases.other_keys.end() || !routers->second.is_object())
        return {};
    auto const entry = routers->second.find(instance);
    if (entry == routers->second.end() || !entry->is_object())
        return {};
    auto const at = entry->find("mapped_at_ms"), location = entry->find("location"), udn = entry->find("udn");
    if (at == entry->end() || !at->is_number_unsigned() || at->get<std::uint64_t>() != lease->second)
        return {};
    UpnpRouter router;
    if (location != entry->end() && location->is_string())
        router.location = location->get<std::string>();
    if (udn != entry->end() && udn->is_string())
        router.udn = udn->get<std::string>();
    return router;
}

UpnpRouter lease_router(fs::path const& data_root, std::string const& instance)
{
    auto lock = lock_upnp_lease_file();
    auto leases = load_upnp_leases(data_root);
    return leases ? recorded_router(*leases, instance) : UpnpRouter {};
}

bool erase_upnp_lease(UpnpLeases& leases, std::string const& instance)
{
    bool const lease = leases.mapped_at_ms.erase(instance) > 0;
    return erase_router(leases, instance) || lease;
}

std::unique_lock<std::mutex> lock_upnp_lease_file()
{
    static std::mutex lock;
    return std::unique_lock { lock };
}

std::string upnp_leases_text(UpnpLeases const& leases)
{
    std::string out = fmt::format("{{\n  \"schema_version\": {},\n  \"mapped_at_ms\": ", leases.schema_version);
    if (leases.mapped_at_ms.empty()) {
        out += "{}";
    } else {
        out += "{";
        char const* separator = "\n";
        for (auto const& [id, at] : leases.mapped_at_ms) {
            out += fmt::format("{}    {}: {}", separator, nlohmann::json(id).dump(), at);
            separator = ",\n";
        }
        out += "\n  }";
    }
    for (auto const& [key, value] : leases.other_keys)
        out += fmt::format(",\n  {}: {}", nlohmann::json(key).dump(), nested(value));
    out += "\n}";
    return out;
}

std::expected<UpnpLeases, std::string> parse_upnp_leases(std::string_view text)
{
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (nlohmann::json::exception const& failure) {
        return std::unexpected(std::string { failure.what() });
    }
    if (!parsed.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct UpnpLeases", parsed.type_name()));
    UpnpLeases leases;
    for (auto const& [key, value] : parsed.items()) {
        if (key == "schema_version") {
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX)
                return std::unexpected(fmt::format("schema_version: expected an unsigned 32-bit integer, found {}", value.dump()));
            leases.schema_version = static_cast<std::uint32_t>(value.get<std::uint64_t>());
        } else if (key == "mapped_at_ms") {
            if (!value.is_object())
                return std::unexpected(fmt::format("mapped_at_ms: invalid type: {}, expected a map", value.type_name()));
            for (auto const& [id, at] : value.items()) {
                if (!at.is_number_unsigned())
                    return std::unexpected(fmt::format("mapped_at_ms.{}: expected an unsigned 64-bit integer, found {}", id, at.dump()));
                leases.mapped_at_ms[id] = at.get<std::uint64_t>();
            }
        } else {
            leases.other_keys[key] = value;
        }
    }
    return leases;
}

std::expected<UpnpLeases, std::string> load_upnp_leases(fs::path const& data_root)
{
    auto const path = lease_file(data_root);
    auto text = ward::rt::read_file(path);
    if (!text) {
        if (text.error().code == ENOENT || text.error().code == ENOTDIR)
            return UpnpLeases {};
        return std::unexpected(fmt::format("could not read the UPnP lease file {}: {}", path.string(), ward::rt::errno_text(text.error().code)));
    }
    // A newer format is named as such before its content is judged by this build's rules.
    auto const peek = nlohmann::json::parse(*text, nullptr, false);
    if (peek.is_object())
        if (auto version = peek.find("schema_version"); version != peek.end() && version->is_number_unsigned() && version->get<std::uint64_t>() > readable_schema)
            return std::unexpected(fmt::format("the UPnP lease file {} was written by a newer Hostwarden (format {}, this build reads up to {}); refusing "
                                               "to use or overwrite it, because doing so would discard every router mapping that build is still holding.",
                                               path.string(), version->get<std::uint64_t>(), readable_schema));
    auto leases = parse_upnp_leases(*text);
    if (!leases)
        return std::unexpected(refusal(path, leases.error()));
    return leases;
}

std::expected<void, std::string> save_upnp_leases(fs::path const& data_root, UpnpLeases const& leases)
{
    auto const path = lease_file(data_root);
    if (auto written = ward::rt::write_file_atomically(path, upnp_leases_text(leases)); !written)
        return std::unexpected(fmt::format("could not record the UPnP lease in {}: {}", path.string(), written.error().message));
    return {};
}

std::expected<std::optional<std::uint64_t>, std::string> record_upnp_lease(fs::path const& data_root, std::string const& instance, std::uint64_t now_ms,
                                                                           UpnpRouter const& router)
{
    auto lock = lock_upnp_lease_file();
    auto leases = load_upnp_leases(data_root);
    if (!leases)
        return std::unexpected(std::move(leases).error());
    std::optional<std::uint64_t> previous;
    if (auto found = leases->mapped_at_ms.find(instance); found != leases->mapped_at_ms.end())
        previous = found->second;
    leases->mapped_at_ms[instance] = now_ms;
    if (router.known())
        set_router(*leases, instance, router, now_ms);
    else
        erase_router(*leases, instance);
    if (auto saved = save_upnp_leases(data_root, *leases); !saved)
        return std::unexpected(std::move(saved).error());
    return previous;
}

std::expected<void, std::string> restore_upnp_lease(fs::path const& data_root, std::string const& instance, std::optional<std::uint64_t> previous,
                                                    UpnpRouter const& previous_router)
{
    if (!previous)
        return forget_upnp_lease(data_root, instance);
    auto lock = lock_upnp_lease_file();
    auto leases = load_upnp_leases(data_root);
    if (!leases)
        return std::unexpected(std::move(leases).error());
    leases->mapped_at_ms[instance] = *previous;
    if (previous_router.known())
        set_router(*leases, instance, previous_router, *previous);
    else
        erase_router(*leases, instance);
    return save_upnp_leases(data_root, *leases);
}

std::expected<void, std::string> forget_upnp_lease(fs::path const& data_root, std::string const& instance)
{
    auto lock = lock_upnp_lease_file();
    auto leases = load_upnp_leases(data_root);
    if (!leases)
        return std::unexpected(std::move(leases).error());
    if (!erase_upnp_lease(*leases, instance))
        return {};
    return save_upnp_leases(data_root, *leases);
}

std::expected<bool, std::string> upnp_lease_recorded(fs::path const& data_root, std::string const& instance)
{
    auto lock = lock_upnp_lease_file();
    auto leases = load_upnp_leases(data_root);
    if (!leases)
        return std::unexpected(std::move(leases).error());
    return leases->mapped_at_ms.contains(instance);
}

} // namespace hostwarden::netcfg
