// The port mappings and the LAN probe against the real miniupnpc and tools/fake-igd, in a network namespace of
// this test's own where discovery, SOAP and the probe stay inside; see netns_guard.h.

#include "netcfg/netns_guard.h"
#include "netcfg/platform/run_program.h"
#include "netcfg/upnp_leases.h"

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <hostwarden/netcfg/host_address.h>
#include <hostwarden/netcfg/network_layer.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ward/rt/unique_fd.h>
#include <ward/testing/temp_dir.h>

// posix_spawn takes the child's environment as an argument, and POSIX leaves this declaration to
// the program. Passing it on gives fake-igd the same variables as the test.
extern char** environ;

namespace hostwarden::netcfg {
namespace {

using namespace std::chrono_literals;

// Runs one ip command and reports either a failure to start or a nonzero exit code, with the
// command line and its error output. The ASSERT returns from this helper only, so the caller
// carries on with its next line.
void ip(std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/sbin/ip");
    auto run = run_program(args);
    ASSERT_TRUE(run && run->exit_code == 0) << fmt::format("{}", fmt::join(args, " ")) << ": " << (run ? run->err : run.error().message);
}

/// One fake-igd run with the given faults; killed when it goes.
class FakeIgd {
public:
    // Starts fake-igd with its standard output on a pipe and blocks until the first line is
    // complete. That line carries the HTTP port, so state() can be called as soon as the object
    // exists.
    explicit FakeIgd(std::vector<std::string> faults)
    {
        std::vector<std::string> argv { WARD_FAKE_IGD, "--host=10.77.0.2" };
        argv.insert(argv.end(), faults.begin(), faults.end());
        std::vector<char*> args;
        // The pointers refer into the strings of argv, so argv must not change between here and
        // the spawn.
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        int ends[2];
        // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 puts on its
        // standard output does not inherit the flag and stays open.
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        EXPECT_EQ(::posix_spawn(&m_pid, argv[0].c_str(), &actions, nullptr, args.data(), environ), 0);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        // The parent's own write end is closed by now, so a child that exits early ends the loop
        // with end of file instead of leaving it blocked. The check for "http=" then shows what
        // text did arrive.
        std::string line;
        char c = 0;
        while (::read(ends[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(ends[0]);
        auto const at = line.find("http=");
        EXPECT_NE(at, std::string::npos) << "fake-igd said: " << line;
        // Skips the five characters of "http=" and reads digits up to the first other character,
        // so "http=49152 x" gives 49152.
        if (at != std::string::npos)
            m_http_port = static_cast<std::uint16_t>(std::stoul(line.substr(at + 5)));
    }
    // Waits for the exit as well as asking for it, so a loop that builds one gateway after another
    // on the same address starts the next with the former one gone.
    ~FakeIgd()
    {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    // A copy would signal and wait for the same child a second time.
    FakeIgd(FakeIgd const&) = delete;
    FakeIgd& operator=(FakeIgd const&) = delete;

    /// What the gateway holds, from its `GET /state`.
    nlohmann::json state() const
    {
        ward::rt::UniqueFd socket { ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) };
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_http_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Without a connection the result is a null JSON value; the function itself reports no
        // test failure.
        if (::connect(socket.get(), reinterpret_cast<sockaddr const*>(&to), sizeof to) != 0)
            return {};
        // "Connection: close" makes the server end the stream after its answer, so the loop below
        // can read to end of file without looking at a content length.
        std::string const request = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)::write(socket.get(), request.data(), request.size());
        std::string response;
        char buffer[4096];
        for (ssize_t got; (got = ::read(socket.get(), buffer, sizeof buffer)) > 0;)
            response.append(buffer, static_cast<std::size_t>(got));
        // The body starts four bytes after the start of the blank line. Parsing runs with
        // exceptions off, so malformed text gives a discarded value instead of a throw.
        auto const body = response.find("\r\n\r\n");
        return body == std::string::npos ? nlohmann::json {} : nlohmann::json::parse(response.substr(body + 4), nullptr, false);
    }

private:
    pid_t m_pid { -1 };
    std::uint16_t m_http_port { 0 };
};

// Gives the same id, slug and ports on each call, so mapping, unmapping and status all speak of
// one instance. The tests expect 8211 and 27015 to be forwarded, but not the REST port 8212.
ward::core::InstanceSpec upnp_world()
{
    ward::core::InstanceSpec spec;
    spec.id = *ward::core::InstanceId::parse("0190a6b2-7c3e-7d4f-8a1b-000000000001");
    spec.name = "My World";
    spec.slug = "my-world";
    spec.ports = { .game = 8211, .query = 27015, .rest = 8212 };
    return spec;
}

// The shortest search miniupnpc makes (see platform/miniupnpc_client.cpp).
constexpr auto search_budget = 4s;

// The namespace's addresses and routes are set up once for the suite, while the data folder and
// the layer are new for each test. Lease records therefore don't carry over from one test to the
// next, but a changed route does. The layer must be declared after the folder, because its
// initialiser reads data.path.
class UpnpGateway : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Must come before the first ip command: in any other namespace those commands would
        // change the addresses and routes of the machine running the test.
        auto const refusal = testing::foreign_namespace_refusal();
        if (!refusal.empty()) {
            std::fprintf(stderr, "%s\n", refusal.c_str());
            std::abort();
        }
        ip({ "link", "set", "lo", "up", "multicast", "on" });
        ip({ "route", "add", "239.0.0.0/8", "dev", "lo" });
        // This address serves both as the gateway's host and as this machine's LAN address. The
        // default route names it as source, which is why the mappings show it as their client.
        ip({ "addr", "add", "10.77.0.2/32", "dev", "lo" });
        ip({ "route", "add", "default", "dev", "lo", "src", "10.77.0.2" });
    }

    ward::testing::TempDir data { "upnp-data" };
    std::shared_ptr<NetworkLayer> layer = system_network_layer(data.path, NetworkOptions { .upnp_search_budget = search_budget });

    // The callback answers with the same spec as the first argument, so the instance neither
    // changes nor disappears during a map.
    std::expected<void, std::string> map() { return layer->map_upnp_ports(upnp_world(), [] { return std::optional { upnp_world() }; }); }
    std::expected<void, UnmapFailure> unmap()
    {
        auto unmap = [this] {
            // The layer's unmap is awaitable; here it is awaited on a small runtime of its own.
            boost::asio::io_context io;
            // Filled by the completion handler. run() returns only when the coroutine has
            // finished, so the value is there when it is dereferenced.
            std::optional<std::expected<void, UnmapFailure>> result;
            boost::asio::co_spawn(io, layer->unmap_upnp_ports(upnp_world()), [&](std::exception_ptr, std::expected<void, UnmapFailure> r) { result = r; });
            io.run();
            return *result;
        };
        return unmap();
    }
    bool lease_on_record() { return *upnp_lease_recorded(data.path, upnp_world().id.text()); }
};

TEST_F(UpnpGateway, a_map_forwards_both_udp_ports_to_this_machine_for_four_hours)
{
    FakeIgd igd { {} };
    ASSERT_TRUE(map()) << map().error();
    auto const held = igd.state()["mappings"];
    ASSERT_EQ(held.size(), 2u) << igd.state().dump();
    for (auto const& mapping : held) {
        EXPECT_EQ(mapping["protocol"], "UDP");
        EXPECT_EQ(mapping["client"], "10.77.0.2");
        // Four hours in seconds: 4 × 3600 = 14400.
        EXPECT_EQ(mapping["lease"], 14400);
        EXPECT_EQ(mapping["description"], "Hostwarden my-world");
    }
    EXPECT_TRUE(lease_on_record());
    EXPECT_TRUE(layer->upnp_status(upnp_world().id.text(), upnp_world()).mapped);

    ASSERT_TRUE(unmap());
    EXPECT_TRUE(igd.state()["mappings"].empty());
    EXPECT_TRUE(unmap()) << "the gateway holds neither any more: no such mapping twice is done";
}

TEST_F(UpnpGateway, refusals_roll_back_what_was_mapped_and_keep_the_record_while_a_mapping_may_remain)
{
    struct Case {
        std::string_view what;
        std::vector<std::string> faults;
        std::string_view failure;
        // Add requests the gateway counted, refused ones included. The game port is asked for
        // first, so refusing 8211 stops after 1, while refusing 27015 gives 2 and leaves 8211 to
        // be rolled back.
        int adds;
        // True only where removing 8211 is refused too, since that port may then still be
        // forwarded.
        bool lease_kept;
    };
    std::vector<Case> const cases {
        { "query refused", { "--refuse-map=27015" }, "router refused to map UDP port 27015: ", 2, false },
        { "game refused", { "--refuse-map=8211" }, "router refused to map UDP port 8211: ", 1, false },
        { "rollback refused", { "--refuse-map=27015", "--refuse-unmap=8211" }, "(an earlier port stayed mapped and could not be removed again", 2, true },
    };
    for (auto const& c : cases) {
        // The cases share one data folder, so a record left by an earlier case would decide the
        // check of a later one.
        ASSERT_TRUE(forget_upnp_lease(data.path, upnp_world().id.text()));
        FakeIgd igd { c.faults };
        auto const mapped = map();
        ASSERT_FALSE(mapped) << c.what;
        EXPECT_NE(mapped.error().find(c.failure), std::string::npos) << c.what << ": " << mapped.error();
        EXPECT_EQ(igd.state()["adds"], c.adds) << c.what;
        EXPECT_EQ(lease_on_record(), c.lease_kept) << c.what;
        auto const status = layer->upnp_status(upnp_world().id.text(), upnp_world());
        EXPECT_FALSE(status.mapped) << c.what << ": only part of the mapping holds, if any";
        EXPECT_EQ(status.pending, c.lease_kept ? std::optional { types::UpnpPending::RollbackFailed } : std::nullopt)
            << c.what << ": a port that stayed mapped is said as such";
    }
}

TEST_F(UpnpGateway, an_unmap_that_is_refused_names_only_the_refused_port)
{
    FakeIgd igd { { "--refuse-unmap=27015" } };
    ASSERT_TRUE(map());
    auto const unmapped = unmap();
    ASSERT_FALSE(unmapped);
    EXPECT_EQ(unmapped.error().surviving_ports, std::vector<std::uint16_t> { 27015 });
    EXPECT_NE(unmapped.error().message.find("(UDP 27015 may still be forwarded"), std::string::npos) << unmapped.error().message;
}

// The comparison with the default budget can tell the two apart only while that default stays
// above the 4 seconds given to the layer.
TEST_F(UpnpGateway, a_silent_router_fails_the_map_within_the_search_budget_and_nothing_is_recorded)
{
    FakeIgd igd { { "--silent" } };
    auto const started = std::chrono::steady_clock::now();
    auto const mapped = map();
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(mapped);
    EXPECT_TRUE(mapped.error().starts_with("could not find a UPnP-capable router on this network: ")) << mapped.error();
    // Every wait of the search is a timeout, so a search that ignored its budget takes the whole default one.
    EXPECT_LT(took, NetworkOptions {}.upnp_search_budget) << "bounded by its own search budget, not the default one";
    EXPECT_FALSE(lease_on_record());
}

TEST_F(UpnpGateway, the_lan_address_is_the_routed_one_and_loopback_without_a_route)
{
    auto const routed = layer->local_lan_address();
    ASSERT_TRUE(routed) << routed.error().message;
    EXPECT_EQ(routed->to_string(), "10.77.0.2");

    // From here until the route is restored only EXPECT checks are used, so a failed one cannot
    // leave the rest of the suite without a default route.
    ip({ "route", "del", "default" });
    auto const unrouted = layer->local_lan_address();
    EXPECT_FALSE(unrouted);
    EXPECT_EQ(host_address(lan_address_or_none(*layer), 8211), "127.0.0.1:8211");
    ip({ "route", "add", "default", "dev", "lo", "src", "10.77.0.2" });
}

} // namespace
} // namespace hostwarden::netcfg
