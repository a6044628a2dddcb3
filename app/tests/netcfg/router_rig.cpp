#include "netcfg/router_rig.h"

#include "netcfg/platform/run_program.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace hostwarden::netcfg::testing {

namespace {

using namespace std::chrono_literals;

constexpr char const* ip_program = "/usr/sbin/ip";
constexpr char const* nft_program = "/usr/sbin/nft";
constexpr char const* miniupnpd_program = "/usr/sbin/miniupnpd";
// Long enough for a loaded machine; the wait ends as soon as the router says it listens.
constexpr auto router_start_budget = 60s;

void must(std::vector<std::string> argv, std::string const& input = {})
{
    auto run = run_program(argv, input);
    if (!run || run->exit_code != 0)
        throw std::runtime_error(fmt::format("{}: {}", fmt::join(argv, " "), run ? run->err : run.error().message));
}

void ip(std::vector<std::string> args)
{
    args.insert(args.begin(), ip_program);
    must(std::move(args));
}

void enter(std::string const& name)
{
    int const fd = ::open(fmt::format("/run/netns/{}", name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
        throw std::runtime_error(fmt::format("could not enter the network namespace {}", name));
    ::close(fd);
}

// Namespaces a killed run of this rig left behind: their owner's process is gone.
void sweep_leftovers()
{
    auto listed = run_program({ ip_program, "netns", "list" });
    if (!listed)
        return;
    std::regex const ours { R"(^(hwrig(\d+)-\w+))" };
    std::istringstream lines { listed->out };
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, ours) && ::kill(std::stoi(match[2].str()), 0) != 0 && errno == ESRCH)
            (void)run_program({ ip_program, "netns", "del", match[1].str() });
    }
}

} // namespace

std::string RouterRig::refusal()
{
    if (::geteuid() != 0)
        return "the router rig builds network namespaces and needs root";
    if (!std::filesystem::exists(miniupnpd_program))
        return "miniupnpd is not installed (scripts/packages.txt lists it)";
    auto listed = run_program({ ip_program, "netns", "list" });
    if (!listed || listed->exit_code != 0)
        return "`ip netns` is not available here";
    return {};
}

RouterRig::RouterRig()
    : m_prefix(fmt::format("hwrig{}-", ::getpid()))
{
    // NB: only this thread moves; a library may already run threads of its own (WebKit's allocator does), which
    // never touch the network. Threads started later, the blocking pool among them, are born in "host".
    sweep_leftovers();
    // A bus socket belongs to no network namespace: without this, a firewalld of the machine would take the
    // program's firewall changes over the system bus. Tests that want firewalld start their own.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/proc/hostwarden-tests-no-system-bus", 1);
    for (auto place : { Place::Host, Place::Lan2, Place::Router, Place::Upstream })
        ip({ "netns", "add", name(place) });
    auto const host = name(Place::Host), lan2 = name(Place::Lan2), router = name(Place::Router), upstream = name(Place::Upstream);
    for (auto const& each : { host, lan2, router, upstream })
        ip({ "-n", each, "link", "set", "lo", "up" });

    ip({ "-n", router, "link", "add", "br0", "type", "bridge" });
    ip({ "-n", router, "addr", "add", "192.168.77.1/24", "dev", "br0" });
    ip({ "-n", router, "link", "set", "br0", "up" });
    for (auto [each, address, port] : { std::tuple { host, host_address, "p-host" }, std::tuple { lan2, lan2_address, "p-lan2" } }) {
        ip({ "link", "add", m_prefix + "l", "netns", each, "type", "veth", "peer", "name", port, "netns", router });
        ip({ "-n", each, "link", "set", m_prefix + "l", "name", "lan0" });
        ip({ "-n", each, "addr", "add", fmt::format("{}/24", address), "dev", "lan0" });
        ip({ "-n", each, "link", "set", "lan0", "up" });
        ip({ "-n", each, "route", "add", "default", "via", "192.168.77.1" });
        ip({ "-n", router, "link", "set", port, "master", "br0", "up" });
    }
    ip({ "link", "add", m_prefix + "w", "netns", router, "type", "veth", "peer", "name", "wan-peer", "netns", upstream });
    ip({ "-n", router, "link", "set", m_prefix + "w", "name", "wan0" });
    ip({ "-n", router, "addr", "add", "80.0.0.1/24", "dev", "wan0" });
    ip({ "-n", router, "link", "set", "wan0", "up" });
    ip({ "-n", router, "route", "add", "default", "via", "80.0.0.2" });
    ip({ "-n", upstream, "addr", "add", "80.0.0.2/24", "dev", "wan-peer" });
    ip({ "-n", upstream, "link", "set", "wan-peer", "up" });
    ip({ "link", "add", m_prefix + "v", "netns", host, "type", "veth", "peer", "name", "vpn-peer", "netns", upstream });
    ip({ "-n", host, "link", "set", m_prefix + "v", "name", "vpn0" });
    ip({ "-n", host, "addr", "add", "10.8.0.2/24", "dev", "vpn0" });
    ip({ "-n", host, "link", "set", "vpn0", "up" });
    ip({ "-n", upstream, "addr", "add", "10.8.0.1/24", "dev", "vpn-peer" });
    ip({ "-n", upstream, "link", "set", "vpn-peer", "up" });

    // The chains miniupnpd adds its forwarding and NAT rules to.
    must({ ip_program, "netns", "exec", router, nft_program, "-f", "-" },
         "add table inet miniupnpd\n"
         "add chain inet miniupnpd forward { type filter hook forward priority 0; policy accept; }\n"
         "add chain inet miniupnpd prerouting { type nat hook prerouting priority -100; policy accept; }\n"
         "add chain inet miniupnpd postrouting { type nat hook postrouting priority 100; policy accept; }\n");
    // Secure mode off: any LAN device may map for any other, as on many home routers. Port 27015 lies outside
    // what the router permits, so a map of it is refused with UPnP error 606.
    std::ofstream { m_dir / "miniupnpd.conf" } << fmt::format("ext_ifname=wan0\nlistening_ip=br0\nhttp_port=5000\nenable_natpmp=no\nenable_upnp=yes\n"
                                                              "secure_mode=no\nsystem_uptime=no\nuuid=3e5d1b9c-5a4f-4a39-9d0e-6f1b8c0a7e21\n"
                                                              "upnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\nupnp_forward_chain=forward\n"
                                                              "upnp_nat_chain=prerouting\nupnp_nat_postrouting_chain=postrouting\n"
                                                              "lease_file={}\n"
                                                              "allow 1024-27014 192.168.77.0/24 1024-65535\nallow 27016-65535 192.168.77.0/24 1024-65535\n"
                                                              "deny 0-65535 0.0.0.0/0 0-65535\n",
                                                              (m_dir / "leases").string());
    enter(host);
    start_router();
}

RouterRig::~RouterRig()
{
    stop_router();
    for (auto place : { Place::Host, Place::Lan2, Place::Router, Place::Upstream })
        (void)run_program({ ip_program, "netns", "del", name(place) });
}

std::string RouterRig::name(Place place) const
{
    switch (place) {
    case Place::Host:
        return m_prefix + "host";
    case Place::Lan2:
        return m_prefix + "lan2";
    case Place::Router:
        return m_prefix + "router";
    case Place::Upstream:
        return m_prefix + "upstream";
    }
    return {};
}

int RouterRig::run_in(Place place, std::vector<std::string> argv, std::string* output) const
{
    argv.insert(argv.begin(), { ip_program, "netns", "exec", name(place) });
    auto run = run_program(argv);
    if (!run)
        return -1;
    if (output)
        *output = run->out + run->err;
    return run->exit_code;
}

void RouterRig::act_in(Place place, std::function<void()> const& work) const
{
    std::thread { [&] {
        enter(name(place));
        work();
    } }.join();
}

void RouterRig::vpn_default_route(bool on)
{
    if (on == m_vpn)
        return;
    if (on)
        ip({ "route", "replace", "default", "via", "10.8.0.1", "dev", "vpn0" });
    else
        ip({ "route", "replace", "default", "via", "192.168.77.1", "dev", "lan0" });
    m_vpn = on;
}

void RouterRig::restart_router()
{
    stop_router();
    std::filesystem::remove(m_dir / "leases");
    must({ ip_program, "netns", "exec", name(Place::Router), nft_program, "flush", "table", "inet", "miniupnpd" });
    start_router();
}

void RouterRig::start_router()
{
    std::vector<std::string> argv { ip_program, "netns", "exec", name(Place::Router), miniupnpd_program, "-d", "-f", (m_dir / "miniupnpd.conf").string(),
                                    "-P", (m_dir / "miniupnpd.pid").string() };
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    int const spawned = ::posix_spawn(&m_router, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        throw std::runtime_error("could not start miniupnpd");
    }
    // A reader drains the router's log for as long as it runs (a full pipe would stall it) and reports the line
    // that says it serves.
    struct Ready {
        std::mutex guard;
        std::condition_variable changed;
        bool listening { false };
        bool ended { false };
        std::string log;
    };
    auto ready = std::make_shared<Ready>();
    std::thread { [ready, fd = ends[0]] {
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
            std::scoped_lock hold { ready->guard };
            if (!ready->listening) {
                ready->log.append(buffer, static_cast<std::size_t>(got));
                ready->listening = ready->log.find("HTTP listening on port") != std::string::npos;
                ready->changed.notify_all();
            }
        }
        ::close(fd);
        std::scoped_lock hold { ready->guard };
        ready->ended = true;
        ready->changed.notify_all();
    } }.detach();
    std::unique_lock hold { ready->guard };
    if (!ready->changed.wait_for(hold, router_start_budget, [&] { return ready->listening || ready->ended; }) || !ready->listening)
        throw std::runtime_error(fmt::format("miniupnpd did not start: {}", ready->log));
}

void RouterRig::stop_router()
{
    if (m_router <= 0)
        return;
    ::kill(m_router, SIGTERM);
    ::waitpid(m_router, nullptr, 0);
    m_router = -1;
}

} // namespace hostwarden::netcfg::testing
