#include "netcfg/upnp_leases.h"
#include "netcfg/upnp_mapping.h"
#include "netcfg/upnp_pending.h"

#include <gtest/gtest.h>
#include <set>
#include <ward/rt/atomic_file.h>
#include <ward/rt/log.h>
#include <ward/testing/temp_dir.h>

namespace hostwarden::netcfg::upnp_mapping_tests {
namespace {

/// A gateway in memory with scripted refusals; the client finds it unless told it cannot.
struct RouterDouble {
    bool found { true };
    std::set<std::uint16_t> refuse_map;
    std::set<std::uint16_t> refuse_unmap;
    std::map<std::uint16_t, UpnpMapping> mappings;
    std::map<std::uint16_t, std::uint32_t> lease_left; // The seconds the router reports left, by port; none: no lease reported.
    std::vector<std::string> calls;
    std::function<void()> on_first_add; // Runs before the first add answers: the test looks at the lease file then.
    UpnpRouter identity { "http://192.168.77.1:5000/rootDesc.xml", "uuid:3e5d1b9c-5a4f-4a39-9d0e-6f1b8c0a7e21" };
};

class GatewayDouble final : public UpnpGateway {
public:
    explicit GatewayDouble(RouterDouble& router)
        : m_router(router)
    {
    }
    std::string lan_address() const override { return "10.77.0.2"; }
    UpnpRouter router() const override { return m_router.identity; }
    std::expected<std::optional<UpnpEntry>, std::string> port_mapping(std::uint16_t port) override
    {
        auto held = m_router.mappings.find(port);
        if (held == m_router.mappings.end())
            return std::nullopt;
        auto const left = m_router.lease_left.find(port);
        return UpnpEntry { held->second.client, held->second.description,
                           left == m_router.lease_left.end() ? std::nullopt : std::optional<std::uint32_t> { left->second } };
    }
    std::expected<void, UpnpAddFailure> add_port_mapping(UpnpMapping const& mapping) override
    {
        if (auto first = std::exchange(m_router.on_first_add, nullptr))
            first();
        m_router.calls.push_back(fmt::format("add {}", mapping.port));
        if (m_router.refuse_map.contains(mapping.port))
            return std::unexpected(UpnpAddFailure { "ConflictInMappingEntry (UPnP error 718)" });
        m_router.mappings[mapping.port] = mapping;
        return {};
    }
    std::expected<UpnpDeleted, std::string> delete_port_mapping(std::uint16_t port) override
    {
        m_router.calls.push_back(fmt::format("delete {}", port));
        if (m_router.refuse_unmap.contains(port))
            return std::unexpected(std::string { "ActionFailed (UPnP error 501)" });
        return m_router.mappings.erase(port) ? UpnpDeleted::Removed : UpnpDeleted::NoSuchMapping;
    }

private:
    RouterDouble& m_router;
};

class ClientDouble final : public UpnpClient {
public:
    explicit ClientDouble(RouterDouble& router)
        : m_router(router)
    {
    }
    std::expected<std::unique_ptr<UpnpGateway>, std::string> find_gateway() override
    {
        if (!m_router.found)
            return std::unexpected(std::string { "no UPnP gateway answered the search" });
        return std::make_unique<GatewayDouble>(m_router);
    }

private:
    RouterDouble& m_router;
};

ward::core::InstanceSpec world()
{
    ward::core::InstanceSpec spec;
    spec.id = *ward::core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-000000000001");
    spec.name = "My World";
    spec.slug = "my-world";
    spec.ports = { .game = 8211, .query = 27015, .rest = 8212 };
    return spec;
}

struct MapBench {
    ward::testing::TempDir data { "upnp-map" };
    RouterDouble router;
    std::optional<ward::core::InstanceSpec> second_look = world();

    std::expected<void, std::string> map()
    {
        ClientDouble client { router };
        MapRequest const request {
            .spec = world(),
            .look_up_again = [this] { return second_look; },
            .data_root = data.path,
            .now_ms = [] { return std::uint64_t { 5000 }; },
        };
        return upnp_map_ports(client, request);
    }
    std::optional<std::uint64_t> lease() const
    {
        auto leases = load_upnp_leases(data.path);
        auto found = leases->mapped_at_ms.find(world().id.text());
        return found == leases->mapped_at_ms.end() ? std::nullopt : std::optional { found->second };
    }
};

TEST(UpnpMapping, a_map_records_the_lease_before_the_router_is_asked_and_maps_both_ports)
{
    MapBench bench;
    std::optional<std::uint64_t> lease_at_first_add;
    bench.router.on_first_add = [&] { lease_at_first_add = bench.lease(); };
    ASSERT_TRUE(bench.map());
    EXPECT_EQ(lease_at_first_add, std::optional<std::uint64_t> { 5000 });
    ASSERT_EQ(bench.router.mappings.size(), 2u);
    auto const& game = bench.router.mappings.at(8211);
    EXPECT_EQ(game.client, "10.77.0.2");
    EXPECT_EQ(game.description, "Hostwarden my-world");
    EXPECT_EQ(game.lease_seconds, 14'400u);
}

TEST(UpnpMapping, a_refused_port_rolls_back_and_keeps_the_record_only_while_a_mapping_may_remain)
{
    ward::rt::log::Capture log;
    struct Case {
        std::string_view what;
        std::set<std::uint16_t> refuse_map;
        std::set<std::uint16_t> refuse_unmap;
        std::optional<std::uint64_t> earlier_lease;
        std::string failure;
        std::vector<std::string> calls;
        std::optional<std::uint64_t> lease_after;
    };
    std::vector<Case> const cases {
        { "query refused", { 27015 }, {}, std::nullopt, "router refused to map UDP port 27015: ConflictInMappingEntry (UPnP error 718)",
          { "add 8211", "add 27015", "delete 8211" }, std::nullopt },
        { "game refused", { 8211 }, {}, std::nullopt, "router refused to map UDP port 8211: ConflictInMappingEntry (UPnP error 718)", { "add 8211" },
          std::nullopt },
        { "re-map refused", { 27015 }, {}, 1234, "router refused to map UDP port 27015: ConflictInMappingEntry (UPnP error 718)",
          { "add 8211", "add 27015", "delete 8211" }, 1234 },
        { "rollback refused", { 27015 }, { 8211 }, std::nullopt,
          "router refused to map UDP port 27015: ConflictInMappingEntry (UPnP error 718) (an earlier port stayed mapped and could not be removed "
          "again — use Unmap once the router is reachable)",
          { "add 8211", "add 27015", "delete 8211" }, 5000 },
    };
    for (auto const& c : cases) {
        MapBench bench;
        if (c.earlier_lease) {
            ASSERT_TRUE(record_upnp_lease(bench.data.path, world().id.text(), *c.earlier_lease));
        }
        bench.router.refuse_map = c.refuse_map;
        bench.router.refuse_unmap = c.refuse_unmap;
        auto const mapped = bench.map();
        ASSERT_FALSE(mapped) << c.what;
        EXPECT_EQ(mapped.error(), c.failure) << c.what;
        EXPECT_EQ(bench.router.calls, c.calls) << c.what;
        EXPECT_EQ(bench.lease(), c.lease_after) << c.what;
    }
}

TEST(UpnpMapping, nothing_is_recorded_or_mapped_when_the_search_fails_or_the_instance_changed_meanwhile)
{
    auto replaced = world();
    replaced.id = *ward::core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-000000000009");
    auto reported = world();
    reported.ports.query = 27016;
    struct Case {
        std::string_view what;
        bool found;
        std::optional<ward::core::InstanceSpec> second_look;
        std::string failure;
    };
    std::vector<Case> const cases {
        { "no router", false, world(), "could not find a UPnP-capable router on this network: no UPnP gateway answered the search" },
        { "deleted", true, std::nullopt, "My World was deleted while this machine was still looking for a router, so nothing was mapped" },
        { "replaced", true, replaced, "My World was replaced while this machine was still looking for a router, so nothing was mapped" },
        { "re-ported", true, reported,
          "My World's ports changed while this machine was still looking for a router (they are now UDP 8211 and 27016), so nothing was mapped — try Map "
          "again" },
    };
    for (auto const& c : cases) {
        MapBench bench;
        bench.router.found = c.found;
        bench.second_look = c.second_look;
        auto const mapped = bench.map();
        ASSERT_FALSE(mapped) << c.what;
        EXPECT_EQ(mapped.error(), c.failure) << c.what;
        EXPECT_TRUE(bench.router.calls.empty()) << c.what;
        EXPECT_FALSE(std::filesystem::exists(bench.data / "upnp.json")) << c.what;
    }
}

TEST(UpnpMapping, unmap_counts_a_missing_mapping_as_removed_and_names_only_the_refused_ports)
{
    RouterDouble router;
    ClientDouble client { router };
    EXPECT_TRUE(upnp_unmap_ports(client, unmap_target(world()))) << "the router holds neither: 714 twice is done";

    router.mappings[27015] = UpnpMapping { 27015, "10.77.0.2", "Hostwarden my-world" };
    router.refuse_unmap = { 27015 };
    auto const refused = upnp_unmap_ports(client, unmap_target(world()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().surviving_ports, std::vector<std::uint16_t> { 27015 });
    EXPECT_EQ(refused.error().message, "router refused to remove the UDP port 27015 mapping: ActionFailed (UPnP error 501) (UDP 27015 may still be "
                                       "forwarded to this machine — use Unmap again once the router is reachable)");

    router.found = false;
    auto const lost = upnp_unmap_ports(client, unmap_target(world()));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().surviving_ports, (std::vector<std::uint16_t> { 8211, 27015 }));
}

TEST(UpnpMapping, status_is_mapped_until_the_lease_runs_out_and_never_counts_below_zero)
{
    ward::testing::TempDir data { "upnp-status" };
    auto const id = world().id.text();
    EXPECT_EQ(upnp_lease_status(data.path, id, 0), types::UpnpStatusDto {}) << "never mapped";
    ASSERT_TRUE(record_upnp_lease(data.path, id, 1000));
    struct Case {
        std::uint64_t now;
        types::UpnpStatusDto status;
    };
    std::vector<Case> const cases {
        { 1000, { true, 14'401'000.0, 14'400'000.0, std::nullopt } },
        { 14'400'999, { true, 14'401'000.0, 1.0, std::nullopt } },
        { 14'401'000, { false, 14'401'000.0, 0.0, std::nullopt } },
        { 18'001'000, { false, 14'401'000.0, 0.0, std::nullopt } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(upnp_lease_status(data.path, id, c.now), c.status) << c.now;

    ward::rt::log::Capture log;
    ASSERT_TRUE(ward::rt::write_file_atomically(data / "upnp.json", R"({"schema_version": 2})"));
    EXPECT_EQ(upnp_lease_status(data.path, id, 1000), types::UpnpStatusDto {}) << "a newer file reads as no lease";
}

TEST(UpnpMapping, a_mapped_record_is_checked_against_the_router_and_says_not_mapped_or_partly_mapped_by_what_the_router_holds_of_ours)
{
    types::UpnpStatusDto const recorded { true, 14'401'000.0, 14'400'000.0, std::nullopt };
    types::UpnpStatusDto lost = recorded;
    lost.mapped = false;
    // One port still forwarded to this machine is never "not mapped".
    types::UpnpStatusDto partly = lost;
    partly.pending = types::UpnpPending::PartlyMapped;
    std::map<std::uint16_t, UpnpMapping> const both {
        { 8211, UpnpMapping { 8211, "10.77.0.2", "Hostwarden my-world" } },
        { 27015, UpnpMapping { 27015, "10.77.0.2", "Hostwarden my-world" } },
    };
    auto without = [&](std::uint16_t port) {
        auto held = both;
        held.erase(port);
        return held;
    };
    auto with = [&](std::uint16_t port, std::string client, std::string description) {
        auto held = both;
        held[port] = UpnpMapping { port, std::move(client), std::move(description) };
        return held;
    };
    // The router's own lease runs out before the record's: its shortest is the one left.
    types::UpnpStatusDto router_clock = recorded;
    router_clock.lease_remaining_ms = 12'000.0;
    struct Case {
        std::string_view what;
        bool found;
        std::map<std::uint16_t, UpnpMapping> held;
        types::UpnpStatusDto status;
        std::string_view line;
        std::map<std::uint16_t, std::uint32_t> lease_left {};
    };
    std::vector<Case> const cases {
        { "both held as ours", true, both, recorded, "" },
        { "both held, the router's leases nearly over", true, both, router_clock, "", { { 8211, 3600 }, { 27015, 12 } } },
        { "router restarted", true, {}, lost, "the router no longer holds this instance's UPnP mapping" },
        { "query port lost", true, without(27015), partly, "the router no longer holds this instance's UPnP mapping" },
        { "game port now another device's", true, with(8211, "10.77.0.9", "Console"), partly, "10.77.0.9 (“Console”)" },
        { "another instance's description", true, with(27015, "10.77.0.2", "Hostwarden other"), partly, "the router no longer holds" },
        { "router unreachable", false, {}, recorded, "the status answers from the lease record" },
    };
    for (auto const& c : cases) {
        ward::rt::log::Capture log;
        RouterDouble router;
        router.found = c.found;
        router.mappings = c.held;
        router.lease_left = c.lease_left;
        ClientDouble client { router };
        EXPECT_EQ(upnp_router_checked_status(client, world(), recorded), c.status) << c.what;
        if (c.line.empty())
            EXPECT_FALSE(log.mentions("UPnP mapping")) << c.what;
        else
            EXPECT_TRUE(log.mentions(c.line)) << c.what;
        EXPECT_TRUE(router.calls.empty()) << c.what << ": the check only reads";
    }

    RouterDouble router;
    router.found = false;
    ClientDouble client { router };
    types::UpnpStatusDto const expired { false, 14'401'000.0, 0.0, std::nullopt };
    EXPECT_EQ(upnp_router_checked_status(client, world(), expired), expired) << "a record that says not mapped is answered without a search";
}

// Two routers on one LAN: a lease belongs to the one it was made on, and only that one renews, checks or removes it.
TEST(UpnpMapping, a_lease_is_renewed_checked_and_removed_only_on_the_router_it_was_made_on)
{
    MapBench bench;
    ASSERT_TRUE(bench.map());
    auto const id = world().id.text();
    EXPECT_EQ(lease_router(bench.data.path, id), bench.router.identity) << "the record names the router";

    RouterDouble other;
    other.identity = { "http://192.168.77.2:5001/rootDesc.xml", "uuid:0c1d2e3f-0000-4000-8000-000000000002" };
    ClientDouble elsewhere { other };
    MapRequest const renew { .spec = world(), .look_up_again = [] { return std::optional { world() }; }, .data_root = bench.data.path,
                             .now_ms = [] { return std::uint64_t { 6000 }; } };
    auto const renewed = upnp_map_ports(elsewhere, renew);
    ASSERT_FALSE(renewed) << "a running lease is not renewed on another router";
    EXPECT_TRUE(renewed.error().starts_with("could not find a UPnP-capable router on this network: the router the mapping was made on (http://192.168.77.1:5000/rootDesc.xml) did not answer"))
        << renewed.error();
    EXPECT_TRUE(other.calls.empty());

    auto const unmapped = upnp_unmap_ports(elsewhere, unmap_target(world(), lease_router(bench.data.path, id)));
    ASSERT_FALSE(unmapped) << "another router holding nothing is not \"nothing to delete\"";
    EXPECT_TRUE(unmapped.error().router_unreached);
    EXPECT_EQ(unmapped.error().surviving_ports, (std::vector<std::uint16_t> { 8211, 27015 }));

    auto const recorded = upnp_lease_status(bench.data.path, id, 6000);
    ASSERT_TRUE(recorded.mapped);
    EXPECT_EQ(upnp_router_checked_status(elsewhere, world(), recorded, lease_router(bench.data.path, id)), recorded)
        << "another router's empty table does not make it not mapped";

    ClientDouble home { bench.router };
    ASSERT_TRUE(upnp_unmap_ports(home, unmap_target(world(), lease_router(bench.data.path, id))));
    EXPECT_TRUE(bench.router.mappings.empty());
}

TEST(UpnpMapping, a_lease_of_a_build_that_named_no_router_is_renewed_and_removed_on_the_first_router_that_answers)
{
    MapBench bench;
    auto const id = world().id.text();
    ASSERT_TRUE(ward::rt::write_file_atomically(bench.data / "upnp.json", fmt::format(R"({{"mapped_at_ms": {{"{}": 4000}}}})", id)));
    EXPECT_FALSE(lease_router(bench.data.path, id).known());
    ASSERT_TRUE(bench.map());
    EXPECT_EQ(lease_router(bench.data.path, id), bench.router.identity) << "the renewal names its router from now on";
    // A build that knows no routers writes the lease again: the router entry no longer matches its time.
    auto leases = load_upnp_leases(bench.data.path);
    leases->mapped_at_ms[id] = 7000;
    ASSERT_TRUE(save_upnp_leases(bench.data.path, *leases));
    EXPECT_FALSE(lease_router(bench.data.path, id).known());
}

TEST(UpnpMapping, a_map_takes_its_ports_out_of_every_pending_unmap_on_that_router_and_the_status_tells_pending_apart)
{
    MapBench bench;
    auto const id = world().id.text();
    std::string const deleted = "0190a6b2-7c3e-7d4f-8a1b-0000000000de";
    ASSERT_TRUE(record_upnp_lease(bench.data.path, deleted, 1000, bench.router.identity));
    ASSERT_TRUE(remember_pending_unmap(bench.data.path, { deleted, "my-world", { 8211, 27015 }, bench.router.identity, PendingWhy::Unreached }));
    std::string const elsewhere = "0190a6b2-7c3e-7d4f-8a1b-0000000000ee";
    UpnpRouter const other_router { "http://192.168.77.2:5001/rootDesc.xml", "uuid:other" };
    ASSERT_TRUE(remember_pending_unmap(bench.data.path, { elsewhere, "my-world", { 8211 }, other_router, PendingWhy::Refused }));
    EXPECT_EQ(upnp_lease_status(bench.data.path, deleted, 2000).pending, types::UpnpPending::UnmapUnreached);
    EXPECT_FALSE(upnp_lease_status(bench.data.path, deleted, 2000).mapped) << "pending, not mapped";
    EXPECT_EQ(upnp_lease_status(bench.data.path, elsewhere, 2000).pending, types::UpnpPending::UnmapRefused) << "pending without a lease on record";

    ASSERT_TRUE(bench.map()) << "the same name and ports, a new instance";
    auto const left = pending_unmaps(bench.data.path);
    ASSERT_EQ(left.size(), 1u) << "the deleted instance's unmap would now take the new mapping away";
    EXPECT_EQ(left.front().instance, elsewhere) << "a pending unmap on another router keeps its port";
    EXPECT_FALSE(*upnp_lease_recorded(bench.data.path, deleted)) << "its lease stands for nothing on the router any more";
    EXPECT_TRUE(upnp_lease_status(bench.data.path, id, 6000).mapped);
    EXPECT_FALSE(upnp_lease_status(bench.data.path, id, 6000).pending);
}

TEST(UpnpMapping, a_rollback_that_fails_is_kept_as_a_pending_unmap_of_the_port_that_stayed)
{
    MapBench bench;
    bench.router.refuse_map = { 27015 };
    bench.router.refuse_unmap = { 8211 };
    ASSERT_FALSE(bench.map());
    auto const left = pending_unmaps(bench.data.path);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().ports, std::vector<std::uint16_t> { 8211 });
    EXPECT_EQ(left.front().router, bench.router.identity);
    auto const status = upnp_lease_status(bench.data.path, world().id.text(), 6000);
    EXPECT_FALSE(status.mapped);
    EXPECT_EQ(status.pending, types::UpnpPending::RollbackFailed);
}

} // namespace
} // namespace hostwarden::netcfg::upnp_mapping_tests
