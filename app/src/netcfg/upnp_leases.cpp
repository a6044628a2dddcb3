#include <hostwarden/netcfg/upnp_leases.h>

#include <cerrno>
#include <fmt/format.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/json.h>

namespace hostwarden::netcfg {

namespace fs = std::filesystem;
using ward::core::CoreError;
using ward::core::CoreErrorOr;
using ward::core::fail;
namespace json = ward::rt::json;

namespace {

/// The document as it is on disk (nothing when the file does not exist) and the leases read from it.
struct LeaseFile {
    std::optional<json::OrderedJson> document;
    UpnpLeases leases;
};

CoreErrorOr<LeaseFile> read_lease_file(fs::path const& path)
{
    auto text = ward::rt::read_file(path);
    if (!text) {
        if (text.error().code == ENOENT)
            return LeaseFile {};
        return fail(CoreError::io(std::move(text).error()));
    }
    auto parsed = json::parse(*text);
    if (!parsed)
        return fail(CoreError::json(fmt::format("{}: {}", path.string(), parsed.error().message)));
    auto invalid = [&](std::string_view why) { return fail(CoreError::json(fmt::format("{}: {}", path.string(), why))); };
    if (!parsed->is_object())
        return invalid("the lease record is not a JSON object");
    LeaseFile file;
    auto const version = parsed->find("schema_version");
    if (version == parsed->end() || !version->is_number_unsigned())
        return invalid("\"schema_version\" is missing or not a whole number");
    if (version->get<std::uint64_t>() > upnp_leases_schema_version)
        return invalid(fmt::format("it was written by a newer Hostwarden (schema {}); it is left as it is", version->get<std::uint64_t>()));
    file.leases.schema_version = version->get<std::uint32_t>();
    if (auto const mapped = parsed->find("mapped_at_ms"); mapped != parsed->end()) {
        if (!mapped->is_object())
            return invalid("\"mapped_at_ms\" is not an object");
        for (auto const& [id, at] : mapped->items()) {
            if (!at.is_number_unsigned())
                return invalid(fmt::format("the lease of {} is not a whole number of milliseconds", id));
            file.leases.mapped_at_ms.emplace(id, at.get<std::uint64_t>());
        }
    }
    file.document = json::OrderedJson::parse(*text);
    return file;
}

} // namespace

fs::path upnp_leases_path(fs::path const& data_root) { return data_root / "upnp.json"; }

std::unique_lock<std::mutex> lock_upnp_lease_file()
{
    static std::mutex lease_file_lock;
    return std::unique_lock { lease_file_lock };
}

CoreErrorOr<UpnpLeases> load_upnp_leases(fs::path const& data_root)
{
    auto file = read_lease_file(upnp_leases_path(data_root));
    if (!file)
        return fail(std::move(file).error());
    return std::move(file->leases);
}

CoreErrorOr<void> forget_upnp_lease(fs::path const& data_root, std::string const& id_text)
{
    auto const held = lock_upnp_lease_file();
    auto const path = upnp_leases_path(data_root);
    auto file = read_lease_file(path);
    if (!file)
        return fail(std::move(file).error());
    if (!file->leases.mapped_at_ms.contains(id_text))
        return {};
    auto& document = *file->document;
    document["mapped_at_ms"].erase(id_text);
    auto written = ward::rt::write_file_atomically(path, document.dump(2) + "\n", { .mode = 0600 });
    if (!written)
        return fail(CoreError::io(std::move(written).error()));
    return {};
}

} // namespace hostwarden::netcfg
