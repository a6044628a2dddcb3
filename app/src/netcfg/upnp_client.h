#pragma once
// What the port-mapping commands ask of a UPnP Internet Gateway Device client: find a gateway, then add and
// delete UDP port mappings on it. The program's own client is miniupnpc (platform/miniupnpc_client.h). Every call
// blocks on the network.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace hostwarden::netcfg {

/// The router a lease was made on: where its description lives and its device's unique name ("uuid:…"). Empty
/// for a lease recorded before routers were named: that one was made on the first router that answered.
struct UpnpRouter {
    std::string location;
    std::string udn;

    bool known() const { return !udn.empty() || !location.empty(); }
    bool operator==(UpnpRouter const&) const = default;
};

/// One UDP mapping: the same external and internal port, forwarded to `client`.
struct UpnpMapping {
    std::uint16_t port { 0 };
    std::string client;      // This machine's LAN address, as text.
    std::string description; // "Hostwarden <slug>".
    std::uint32_t lease_seconds { 14'400 };
};

/// An add the router refused, or one it gave no answer to (`unanswered`: no reply in time, UPnP error -3): a router
/// that answers late may still forward the port.
struct UpnpAddFailure {
    std::string text;
    bool unanswered { false };
};

/// A delete that reached the gateway: the mapping went, or the gateway had none (UPnP error 714).
enum class UpnpDeleted { Removed, NoSuchMapping };

/// What the gateway holds for one external UDP port: whom it forwards to and the description it was given.
struct UpnpEntry {
    std::string client;
    std::string description;
    /// The seconds the router's lease has left, where it reports one (0, "no lease", is none).
    std::optional<std::uint32_t> lease_left_seconds {};
};

class UpnpGateway {
public:
    virtual ~UpnpGateway() = default;
    /// This machine's address on the interface that reached the gateway, as the gateway sees it.
    virtual std::string lan_address() const = 0;
    /// Which router this is, to find it again for the lease's renewal, status and unmap.
    virtual UpnpRouter router() const = 0;
    /// The gateway's mapping of an external UDP port; nothing when it holds none (UPnP error 714).
    virtual std::expected<std::optional<UpnpEntry>, std::string> port_mapping(std::uint16_t port) = 0;
    virtual std::expected<void, UpnpAddFailure> add_port_mapping(UpnpMapping const& mapping) = 0;
    virtual std::expected<UpnpDeleted, std::string> delete_port_mapping(std::uint16_t port) = 0;
};

class UpnpClient {
public:
    virtual ~UpnpClient() = default;
    /// The first gateway that answers a search; a search that finds none fails within the client's budget.
    virtual std::expected<std::unique_ptr<UpnpGateway>, std::string> find_gateway() = 0;
    /// That router alone (an unknown one: the first that answers). Another router answering is not it: the search
    /// then fails, so a lease is never renewed, checked or removed on a router it was not made on.
    virtual std::expected<std::unique_ptr<UpnpGateway>, std::string> find_router(UpnpRouter const& wanted)
    {
        auto found = find_gateway();
        if (!found || !wanted.known() || same_router((*found)->router(), wanted))
            return found;
        return std::unexpected(other_router_answered(wanted));
    }

    /// One router by its description's location where both have one, else by its unique name. The location
    /// decides: a router that makes a new UUID at each boot keeps its address, and miniupnpd's inner devices carry
    /// UUIDs one above its own, which another router's may equal.
    static bool same_router(UpnpRouter const& a, UpnpRouter const& b)
    {
        if (!a.location.empty() && !b.location.empty())
            return a.location == b.location;
        return !a.udn.empty() && a.udn == b.udn;
    }
    static std::string other_router_answered(UpnpRouter const& wanted)
    {
        return "the router the mapping was made on (" + (wanted.location.empty() ? wanted.udn : wanted.location)
            + ") did not answer; another router's answer does not say whether that one still forwards the ports";
    }
};

} // namespace hostwarden::netcfg
