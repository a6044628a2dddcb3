#include "netcfg/router_rig.h"

#include "netcfg/leftover_run.h"
#include "netcfg/platform/run_program.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <ward/rt/unique_fd.h>
#include <ward/testing/eventually.h>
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
constexpr char const* unshare_program = "/usr/bin/unshare";
// Long enough for a loaded machine; the wait ends as soon as the router says it listens.
constexpr auto router_start_budget = 60s;
// The port each router forwards to the host by a rule of the rig's own, for the datagram that follows a probe.
constexpr std::uint16_t control_port = 29999;
constexpr char const* router_uuid = "3e5d1b9c-5a4f-4a39-9d0e-6f1b8c0a7e21";
// One above the first router's: miniupnpd names its inner devices by UUIDs one above its own, so the first router's
// WAN device answers a search for the second router's name too.
constexpr char const* router2_uuid = "3e5d1b9c-5a4f-4a39-9d0e-6f1b8c0a7e22";
constexpr char const* router_new_uuid = "c41f7a20-6b8e-4d15-a3c9-5e0d2f8b1a63";
// Where the relay listens in the router's namespace.
constexpr std::uint16_t relay_port = 5100;
// Where each router's miniupnpd listens for HTTP (its LAN address).
constexpr char const* router_lan_address = "192.168.77.1";
constexpr char const* router2_lan_address = "192.168.77.2";
constexpr std::uint16_t router_http_port = 5000;
constexpr std::uint16_t router2_http_port = 5001;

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

// Namespaces a killed run of this rig left behind (their owner's process is gone), with the routers still in them.
void sweep_leftover_namespaces()
{
    auto listed = run_program({ ip_program, "netns", "list" });
    if (!listed)
        return;
    std::regex const ours { R"(^(hwrig(\d+)-\w+))" };
    std::istringstream lines { listed->out };
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, ours) || !run_has_ended(match[2].str()))
            continue;
        // A router runs in a session of its own and outlives the run.
        if (auto pids = run_program({ ip_program, "netns", "pids", match[1].str() })) {
            std::istringstream each { pids->out };
            for (pid_t pid; each >> pid;)
                ::kill(pid, SIGKILL);
        }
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
    sweep_leftover_namespaces();
    // A bus socket belongs to no network namespace: without this, a firewalld of the machine would take the
    // program's firewall changes over the system bus. Tests that want firewalld start their own.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/proc/hostwarden-tests-no-system-bus", 1);
    for (auto place : { Place::Host, Place::Lan2, Place::Router, Place::Upstream, Place::Router2 })
        ip({ "netns", "add", name(place) });
    auto const host = name(Place::Host), lan2 = name(Place::Lan2), router = name(Place::Router), upstream = name(Place::Upstream);
    auto const router2 = name(Place::Router2);
    for (auto const& each : { host, lan2, router, upstream, router2 })
        ip({ "-n", each, "link", "set", "lo", "up" });

    // No multicast snooping: every router on the LAN hears every search.
    ip({ "-n", router, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0" });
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
    // The second router: on the LAN through the first one's bridge, with a WAN link of its own.
    ip({ "link", "add", m_prefix + "r", "netns", router2, "type", "veth", "peer", "name", "p-r2", "netns", router });
    ip({ "-n", router2, "link", "set", m_prefix + "r", "name", "lan0" });
    ip({ "-n", router2, "addr", "add", "192.168.77.2/24", "dev", "lan0" });
    ip({ "-n", router2, "link", "set", "lan0", "up" });
    ip({ "-n", router, "link", "set", "p-r2", "master", "br0", "up" });
    ip({ "link", "add", m_prefix + "x", "netns", router2, "type", "veth", "peer", "name", "wan2-peer", "netns", upstream });
    ip({ "-n", router2, "link", "set", m_prefix + "x", "name", "wan0" });
    ip({ "-n", router2, "addr", "add", "81.0.0.1/24", "dev", "wan0" });
    ip({ "-n", router2, "link", "set", "wan0", "up" });
    ip({ "-n", router2, "route", "add", "default", "via", "81.0.0.2" });
    ip({ "-n", upstream, "addr", "add", "81.0.0.2/24", "dev", "wan2-peer" });
    ip({ "-n", upstream, "link", "set", "wan2-peer", "up" });

    ip({ "link", "add", m_prefix + "v", "netns", host, "type", "veth", "peer", "name", "vpn-peer", "netns", upstream });
    ip({ "-n", host, "link", "set", m_prefix + "v", "name", "vpn0" });
    ip({ "-n", host, "addr", "add", "10.8.0.2/24", "dev", "vpn0" });
    ip({ "-n", host, "link", "set", "vpn0", "up" });
    ip({ "-n", upstream, "addr", "add", "10.8.0.1/24", "dev", "vpn-peer" });
    ip({ "-n", upstream, "link", "set", "vpn-peer", "up" });

    for (auto [each, lan, uuid, http, file] : { std::tuple { router, "br0", router_uuid, router_http_port, "miniupnpd.conf" },
                                                std::tuple { router2, "lan0", router2_uuid, router2_http_port, "miniupnpd2.conf" } }) {
        // A router forwards; what miniupnpd maps is the only way in from the WAN, besides the rig's control port.
        must({ ip_program, "netns", "exec", each, "/usr/sbin/sysctl", "-q", "-w", "net.ipv4.ip_forward=1" });
        // The chains miniupnpd adds its forwarding and NAT rules to.
        must({ ip_program, "netns", "exec", each, nft_program, "-f", "-" },
             fmt::format("add table inet miniupnpd\n"
                         "add chain inet miniupnpd forward {{ type filter hook forward priority 0; policy accept; }}\n"
                         "add chain inet miniupnpd prerouting {{ type nat hook prerouting priority -100; policy accept; }}\n"
                         "add chain inet miniupnpd postrouting {{ type nat hook postrouting priority 100; policy accept; }}\n"
                         "add table ip rigcontrol\n"
                         "add chain ip rigcontrol prerouting {{ type nat hook prerouting priority -150; policy accept; }}\n"
                         "add rule ip rigcontrol prerouting udp dport {} dnat to {}\n",
                         control_port, host_address));
        // Secure mode off: any LAN device may map for any other, as on many home routers. Port 27015 lies outside
        // what the router permits, so a map of it is refused with UPnP error 606.
        std::ofstream { m_dir / file } << fmt::format("ext_ifname=wan0\nlistening_ip={}\nhttp_port={}\nenable_natpmp=no\nenable_upnp=yes\n"
                                                      "secure_mode=no\nsystem_uptime=no\nuuid={}\n"
                                                      "upnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\nupnp_forward_chain=forward\n"
                                                      "upnp_nat_chain=prerouting\nupnp_nat_postrouting_chain=postrouting\n"
                                                      "lease_file={}\n"
                                                      "allow 1024-27014 192.168.77.0/24 1024-65535\nallow 27016-65535 192.168.77.0/24 1024-65535\n"
                                                      "deny 0-65535 0.0.0.0/0 0-65535\n",
                                                      lan, http, uuid, (m_dir / (std::string { file } + ".leases")).string());
    }
    enter(host);
    start_router();
}

RouterRig::~RouterRig()
{
    end_interception();
    stop_router(Place::Router);
    stop_router(Place::Router2);
    for (auto place : { Place::Host, Place::Lan2, Place::Router, Place::Upstream, Place::Router2 })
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
    case Place::Router2:
        return m_prefix + "router2";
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

void RouterRig::vpn_default_route(bool on, Vpn how)
{
    if (on == m_vpn)
        return;
    if (on)
        m_vpn_how = how;
    if (m_vpn_how == Vpn::ReplacesDefault)
        ip({ "route", "replace", "default", "via", on ? "10.8.0.1" : "192.168.77.1", "dev", on ? "vpn0" : "lan0" });
    else
        for (auto const* half : { "0.0.0.0/1", "128.0.0.0/1" })
            ip({ "route", on ? "add" : "del", half, "via", "10.8.0.1", "dev", "vpn0" });
    m_vpn = on;
}

void RouterRig::second_router(bool on)
{
    if (on)
        start_router(Place::Router2);
    else
        stop_router(Place::Router2);
}

void RouterRig::freeze(Place router)
{
    ::kill(router == Place::Router2 ? m_router2 : m_router, SIGSTOP);
}

void RouterRig::thaw(Place router)
{
    ::kill(router == Place::Router2 ? m_router2 : m_router, SIGCONT);
}

std::string RouterRig::udn(Place router)
{
    return fmt::format("uuid:{}", router == Place::Router2 ? router2_uuid : router_uuid);
}

bool RouterRig::forwards(Place router, std::uint16_t port) const
{
    auto bound = [](std::uint16_t on) {
        ward::rt::UniqueFd socket { ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) };
        sockaddr_in at {};
        at.sin_family = AF_INET;
        at.sin_port = htons(on);
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr const*>(&at), sizeof at) != 0)
            throw std::runtime_error(fmt::format("the host could not bind UDP port {}", on));
        return socket;
    };
    auto const probe = bound(port), control = bound(control_port);
    std::string const wan = router == Place::Router2 ? "81.0.0.1" : "80.0.0.1";
    act_in(Place::Upstream, [&] {
        ward::rt::UniqueFd socket { ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) };
        for (auto [to, text] : { std::pair { port, "probe" }, std::pair { control_port, "control" } }) {
            sockaddr_in peer {};
            peer.sin_family = AF_INET;
            peer.sin_port = htons(to);
            ::inet_pton(AF_INET, wan.c_str(), &peer.sin_addr);
            (void)::sendto(socket.get(), text, std::strlen(text), 0, reinterpret_cast<sockaddr const*>(&peer), sizeof peer);
        }
    });
    char buffer[16];
    bool const control_came = ward::testing::eventually([&] {
        pollfd wait { control.get(), POLLIN, 0 };
        return ::poll(&wait, 1, 100) > 0 && ::recv(control.get(), buffer, sizeof buffer, 0) > 0;
    });
    if (!control_came)
        throw std::runtime_error(fmt::format("the control datagram through {} never reached the host", wan));
    return ::recv(probe.get(), buffer, sizeof buffer, 0) > 0;
}

void RouterRig::restart_router()
{
    stop_router();
    std::filesystem::remove(m_dir / "miniupnpd.conf.leases");
    must({ ip_program, "netns", "exec", name(Place::Router), nft_program, "flush", "table", "inet", "miniupnpd" });
    start_router();
}

void RouterRig::router_back_with_new_uuid(bool renewed)
{
    stop_router();
    auto const file = m_dir / "miniupnpd.conf";
    std::string config;
    {
        std::ifstream in { file };
        config.assign(std::istreambuf_iterator<char> { in }, {});
    }
    std::string_view const from = renewed ? router_uuid : router_new_uuid, to = renewed ? router_new_uuid : router_uuid;
    if (auto const at = config.find(from); at != std::string::npos)
        config.replace(at, from.size(), to);
    std::ofstream { file } << config;
    start_router();
}

RouterRelay& RouterRig::intercept()
{
    if (m_relay)
        return *m_relay;
    act_in(Place::Router, [&] { m_relay = std::make_unique<RouterRelay>(relay_port, router_lan_address, router_http_port); });
    must({ ip_program, "netns", "exec", name(Place::Router), nft_program, "-f", "-" },
         fmt::format("add table ip rigrelay\nadd chain ip rigrelay pre {{ type nat hook prerouting priority -110; policy accept; }}\n"
                     "add rule ip rigrelay pre ip saddr {} ip daddr {} tcp dport {} redirect to :{}\n",
                     host_address, router_lan_address, router_http_port, relay_port));
    return *m_relay;
}

void RouterRig::end_interception()
{
    if (!m_relay)
        return;
    (void)run_program({ ip_program, "netns", "exec", name(Place::Router), nft_program, "delete", "table", "ip", "rigrelay" });
    m_relay.reset();
}

void RouterRig::start_router(Place which)
{
    bool const second = which == Place::Router2;
    pid_t& pid = second ? m_router2 : m_router;
    if (pid > 0)
        return;
    // NB: miniupnpd logs each line to syslog as well as to its stderr, and glibc writes to /dev/console what finds no
    // /dev/log. On a machine without a syslog daemon that is a serial port of about 11 KB/s, shared by every router
    // of every test program running: a router blocked on it answered nothing for seconds. In a mount namespace of its
    // own the console is /dev/null; its stderr, which the rig reads, stays as it is. Each step execs the next, so the
    // process started is the router itself.
    std::vector<std::string> argv { ip_program, "netns", "exec", name(which), unshare_program, "-m", "--propagation", "private", "/bin/sh", "-c",
                                    "mount --bind /dev/null /dev/console && exec \"$@\"", "sh", miniupnpd_program, "-d", "-f",
                                    (m_dir / (second ? "miniupnpd2.conf" : "miniupnpd.conf")).string(), "-P",
                                    (m_dir / (second ? "miniupnpd2.pid" : "miniupnpd.pid")).string() };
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
    // NB: a session of its own, so the router is in no process group of the test's caller: when such a group loses
    // its last process with a parent outside it (the shell that started the tests ends), the kernel sends SIGHUP and
    // SIGCONT to each process in it that is stopped, and a frozen router would answer again in the middle of a test.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    int const spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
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

void RouterRig::stop_router(Place which)
{
    pid_t& pid = which == Place::Router2 ? m_router2 : m_router;
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT); // A frozen router ends too.
    wake(which);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

void RouterRig::wake(Place router) const
{
    // NB: miniupnpd looks at its SIGTERM only before it waits for its sockets: a signal that lands while it answers a
    // request leaves it asleep until its next SSDP announcement, up to 30 s later. A connection to its HTTP port, made
    // after the signal, ends that wait; refused, it has closed its sockets and is ending already.
    bool const second = router == Place::Router2;
    act_in(router, [&] {
        ward::rt::UniqueFd socket { ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) };
        sockaddr_in at {};
        at.sin_family = AF_INET;
        at.sin_port = htons(second ? router2_http_port : router_http_port);
        ::inet_pton(AF_INET, second ? router2_lan_address : router_lan_address, &at.sin_addr);
        (void)::connect(socket.get(), reinterpret_cast<sockaddr const*>(&at), sizeof at);
    });
}

} // namespace hostwarden::netcfg::testing
