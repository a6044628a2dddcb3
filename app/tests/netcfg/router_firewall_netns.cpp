// The firewall layer against real traffic: datagrams from the second LAN machine of router_rig.h to this host
// through the host's nftables rule set, with another table's input chain dropping by default: plain nftables, ufw
// and firewalld (firewalld_daemon.h) managing the firewall.

#include "netcfg/firewalld_daemon.h"
#include "netcfg/platform/run_program.h"
#include "netcfg/rig_environment.h"

#include <hostwarden/error/cmd_err.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <hostwarden/netcfg/network_layer.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/mount.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <ward/rt/unique_fd.h>
#include <ward/testing/temp_dir.h>

namespace hostwarden::netcfg {
namespace {

using namespace std::chrono_literals;
using testing::Place;
using testing::RouterRig;

// Long, for a loaded machine: a datagram that gets through ends the wait at once.
constexpr auto arrival_budget = 60s;
// Always let through: a datagram sent after the others, whose arrival says the others had their chance.
constexpr std::uint16_t sentinel_port = 9999;

ward::core::InstanceSpec world()
{
    ward::core::InstanceSpec spec;
    spec.slug = "my-world";
    spec.ports = { .game = 8211, .query = 27016, .rest = 8212 };
    return spec;
}

void nft(std::string const& batch)
{
    auto run = run_program({ "/usr/sbin/nft", "-f", "-" }, batch);
    ASSERT_TRUE(run && run->exit_code == 0) << batch << ": " << (run ? run->err : run.error().message);
}

std::string ruleset()
{
    auto run = run_program({ "/usr/sbin/nft", "list", "ruleset" });
    return run ? run->out : std::string {};
}

// The rule set without the elements sets gather as datagrams pass (-t): what the administrator wrote.
std::string administrators_rules()
{
    auto run = run_program({ "/usr/sbin/nft", "-t", "list", "ruleset" });
    return run ? run->out : std::string {};
}

ward::rt::UniqueFd udp_listener(std::uint16_t port)
{
    ward::rt::UniqueFd socket { ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) };
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr const*>(&at), sizeof at), 0) << port;
    return socket;
}

// Which of the ports the second LAN machine's datagrams reach: one datagram to each, then one to the sentinel;
// once the sentinel's has arrived, a datagram not yet in its socket was dropped on the way. `before_sentinel` runs
// between the two (a firewall that drops everything, the sentinel too, is switched off there).
std::map<std::uint16_t, bool> reached(RouterRig const& rig, std::vector<std::uint16_t> const& ports, std::function<void()> const& before_sentinel = {})
{
    std::map<std::uint16_t, ward::rt::UniqueFd> listeners;
    for (auto port : ports)
        listeners.emplace(port, udp_listener(port));
    auto const sentinel = udp_listener(sentinel_port);
    ward::rt::UniqueFd socket;
    auto send = [&](std::uint16_t port) {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, RouterRig::host_address, &to.sin_addr);
        EXPECT_EQ(::sendto(socket.get(), "hello", 5, 0, reinterpret_cast<sockaddr const*>(&to), sizeof to), 5) << port;
    };
    rig.act_in(Place::Lan2, [&] {
        socket = ward::rt::UniqueFd { ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) };
        for (auto port : ports)
            send(port);
    });
    if (before_sentinel)
        before_sentinel();
    send(sentinel_port);
    pollfd wait { sentinel.get(), POLLIN, 0 };
    EXPECT_EQ(::poll(&wait, 1, static_cast<int>(std::chrono::milliseconds { arrival_budget }.count())), 1) << "the sentinel datagram never arrived";
    std::map<std::uint16_t, bool> arrived;
    for (auto const& [port, socket] : listeners) {
        char buffer[16];
        arrived[port] = ::recv(socket.get(), buffer, sizeof buffer, 0) == 5;
    }
    return arrived;
}

// The remedy as the operator would paste it into a root shell.
void run_remedy(std::string line)
{
    for (std::size_t found; (found = line.find("sudo ")) != std::string::npos;)
        line.erase(found, 5);
    auto run = run_program({ "/bin/sh", "-c", line });
    ASSERT_TRUE(run && run->exit_code == 0) << line << ": " << (run ? run->err : run.error().message);
}

// Runs `work` on a thread with a mount namespace of its own, where copies of ufw's configuration lie over the
// machine's: enabling ufw there changes this host namespace's rules and a throw-away copy of its files only.
void with_private_ufw(std::filesystem::path const& copy, std::function<void()> const& work)
{
    std::thread { [&] {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        std::filesystem::copy("/etc/ufw", copy / "etc-ufw", std::filesystem::copy_options::recursive);
        std::filesystem::copy_file("/etc/default/ufw", copy / "default-ufw");
        ASSERT_EQ(::mount((copy / "etc-ufw").c_str(), "/etc/ufw", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mount((copy / "default-ufw").c_str(), "/etc/default/ufw", nullptr, MS_BIND, nullptr), 0);
        work();
    } }.join();
}

void ufw(std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/sbin/ufw");
    auto run = run_program(args);
    ASSERT_TRUE(run && run->exit_code == 0) << fmt::format("{}", fmt::join(args, " ")) << ": " << (run ? run->out + run->err : run.error().message);
}

std::string ufw_rules()
{
    auto run = run_program({ "/usr/sbin/ufw", "status", "numbered" });
    return run ? run->out : std::string {};
}

// The status a layer gives, set against what the datagrams did: "allowed" or "restricted" (the LAN among the
// sources) only when both ports were reached, "blocked" only when one was not.
void expect_status_agrees(types::FirewallStatusDto const& status, std::map<std::uint16_t, bool> const& arrived, std::string_view what)
{
    bool const all = std::ranges::all_of(arrived, [](auto const& each) { return each.second; });
    if (status.status == types::FirewallStatus::Allowed || status.status == types::FirewallStatus::Restricted) {
        EXPECT_TRUE(all) << what << ": the status says the ports are open, the datagrams say otherwise (" << status.detail.value_or("") << ")";
    }
    if (status.status == types::FirewallStatus::Blocked) {
        EXPECT_FALSE(all) << what << ": the status says blocked, yet datagrams got through";
    }
}

std::vector<std::string> const nobody { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" };

class RouterFirewall : public ::testing::Test {
protected:
    void TearDown() override
    {
        (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" });
        (void)run_program({ "/usr/sbin/iptables-legacy", "-w", "-F", "INPUT" });
    }
    // A case against firewalld: it runs in the host's namespace over an empty rule set, with its own files in place
    // while `work` runs; the case is skipped where firewalld cannot run.
    void with_firewalld(testing::RouterRig const& rig, std::function<void(testing::FirewalldDaemon const&)> const& work)
    {
        if (auto const refusal = testing::FirewalldDaemon::refusal(); !refusal.empty())
            GTEST_SKIP() << refusal;
        (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" });
        testing::FirewalldDaemon firewalld { rig.name(Place::Host) };
        firewalld.with_its_files([&] { work(firewalld); });
    }

    ward::testing::TempDir data { "router-firewall" };
    std::shared_ptr<NetworkLayer> layer = system_network_layer(data.path);
};

TEST_F(RouterFirewall, behind_another_tables_default_drop_the_status_says_blocked_until_the_command_opens_that_chain)
{
    HOSTWARDEN_NEED_RIG(rig);
    (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" });
    // The way ufw and firewalld set a host up: an input chain of another table dropping what it does not know.
    nft(fmt::format("add table inet filter\nadd chain inet filter input {{ type filter hook input priority filter; policy drop; }}\n"
                    "add rule inet filter input ct state established,related accept\nadd rule inet filter input iifname \"lo\" accept\n"
                    "add rule inet filter input udp dport {} accept\n",
                    sentinel_port));
    std::vector<std::uint16_t> const ports { 8211, 27016 };

    auto const applied = layer->apply_firewall_rules(world());
    ASSERT_FALSE(applied) << "our accept cannot override the other table's drop";
    EXPECT_EQ(applied.error().sentence, "UDP 8211 and 27016 stay blocked: the chain inet filter input drops them, and the firewall rules of this "
                                        "instance cannot override another table's drop.");
    EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Blocked);
    EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, false }, { 27016, false } })) << "and real traffic agrees";

    run_remedy(applied.error().command);
    EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Allowed);
    EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, true }, { 27016, true } }));
    ASSERT_TRUE(layer->apply_firewall_rules(world())) << "applied again, the opening the operator made stays";

    ASSERT_TRUE(layer->remove_firewall_rules(world()));
    auto const left = ruleset();
    EXPECT_EQ(left.find("Hostwarden"), std::string::npos) << left;
    EXPECT_EQ(left.find("table inet hostwarden"), std::string::npos) << "no empty table of ours is left: " << left;
    EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, false }, { 27016, false } }));
}

TEST_F(RouterFirewall, without_another_table_our_rules_let_the_datagrams_through)
{
    HOSTWARDEN_NEED_RIG(rig);
    (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" });
    ASSERT_TRUE(layer->apply_firewall_rules(world()));
    EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Allowed);
    EXPECT_EQ(reached(*rig, { 8211, 27016 }), (std::map<std::uint16_t, bool> { { 8211, true }, { 27016, true } }));
    ASSERT_TRUE(layer->remove_firewall_rules(world()));
    EXPECT_EQ(ruleset().find("hostwarden"), std::string::npos);
}

// Rule sets of another table that drop the LAN's datagrams where the input hook's own reading saw none: in a
// prerouting chain, by the LAN's source address, through iptables-legacy; and one that lets the LAN in by source.
TEST_F(RouterFirewall, every_layer_that_drops_a_datagram_is_read_and_the_status_says_what_the_datagrams_did)
{
    HOSTWARDEN_NEED_RIG(rig);
    std::vector<std::uint16_t> const ports { 8211, 27016 };
    std::map<std::uint16_t, bool> const through { { 8211, true }, { 27016, true } }, stopped { { 8211, false }, { 27016, false } };
    struct Case {
        std::string_view what;
        std::string rules;
        types::FirewallStatusDto status;
        std::map<std::uint16_t, bool> arrived;
    };
    std::vector<Case> const cases {
        { "a drop in a prerouting chain", "add table ip raw\nadd chain ip raw pre { type filter hook prerouting priority raw; }\n"
          "add rule ip raw pre udp dport { 8211, 27016 } drop\n", { types::FirewallStatus::Blocked, "the chain ip raw pre drops UDP 8211 and 27016" }, stopped },
        { "a drop by the LAN's source address", "add table inet filter\nadd chain inet filter input { type filter hook input priority filter; }\n"
          "add rule inet filter input ip saddr 192.168.77.0/24 udp dport { 8211, 27016 } drop\n",
          { types::FirewallStatus::Blocked, "the chain inet filter input drops UDP 8211 and 27016" }, stopped },
        { "the LAN let in by its source address", "add table inet filter\nadd chain inet filter input { type filter hook input priority filter; policy drop; }\n"
          "add rule inet filter input ct state established,related accept\nadd rule inet filter input ip saddr 192.168.77.0/24 accept\n",
          { types::FirewallStatus::Restricted, "allowed from 192.168.77.0/24 only" }, through },
        // Conditions that look like statements: past their limit (from the first datagram on, here) the accept is
        // not taken.
        { "an accept behind a meter's rate", "add table inet filter\nadd chain inet filter input { type filter hook input priority filter; policy drop; }\n"
          "add rule inet filter input udp dport 9999 accept\n"
          "add rule inet filter input udp dport { 8211, 27016 } meter per_source { ip saddr limit rate over 1/minute } accept\n",
          { types::FirewallStatus::Unknown, "the rule with handle 5 in inet filter input has a condition on a meter that this program cannot decide" }, stopped },
        { "an accept behind a set update's rate", "add table inet filter\nadd set inet filter seen { type ipv4_addr; flags dynamic; }\n"
          "add chain inet filter input { type filter hook input priority filter; policy drop; }\n"
          "add rule inet filter input udp dport 9999 accept\n"
          "add rule inet filter input udp dport { 8211, 27016 } update @seen { ip saddr limit rate over 1/minute } accept\n",
          { types::FirewallStatus::Unknown, "the rule with handle 5 in inet filter input has a condition on a set update's limit that this program cannot decide" }, stopped },
        { "an accept behind a connection count", "add table inet filter\nadd chain inet filter input { type filter hook input priority filter; policy drop; }\n"
          "add rule inet filter input udp dport 9999 accept\n"
          "add rule inet filter input udp dport { 8211, 27016 } ct count over 100 accept\n",
          { types::FirewallStatus::Unknown, "the rule with handle 4 in inet filter input has a condition on a connection count that this program cannot decide" }, stopped },
        // What nft 1.0.6's listing leaves out: an ingress chain's device, a table's dormant flag.
        { "an ingress drop on another device", "add table netdev other\nadd chain netdev other in { type filter hook ingress device \"vpn0\" priority 0; policy drop; }\n",
          { types::FirewallStatus::Unknown, "the ingress chain netdev other in is bound to a device that nft's listing does not name" }, through },
        { "an ingress drop on the LAN's device", "add table netdev other\nadd chain netdev other in { type filter hook ingress device \"lan0\" priority 0; }\n"
          "add rule netdev other in udp dport { 8211, 27016 } drop\n",
          { types::FirewallStatus::Unknown, "the ingress chain netdev other in is bound to a device that nft's listing does not name" }, stopped },
        // A dormant table's chains are off: its drop is none, and no opening goes into it.
        { "a dormant table's drop", "add table inet quiet { flags dormant; }\n"
          "add chain inet quiet input { type filter hook input priority filter; policy drop; }\n"
          "add rule inet quiet input udp dport { 8211, 27016 } drop\n", { types::FirewallStatus::Allowed, std::nullopt }, through },
        { "a dormant table beside an active one that drops", "add table inet quiet { flags dormant; }\n"
          "add chain inet quiet input { type filter hook input priority filter; policy drop; }\n"
          "add table inet filter\nadd chain inet filter input { type filter hook input priority filter; policy drop; }\n"
          "add rule inet filter input udp dport 9999 accept\n",
          { types::FirewallStatus::Blocked, "the chain inet filter input drops UDP 8211 and 27016" }, stopped },
        // As a command of an earlier version put them: nft's JSON of the table list is then cut short.
        { "a dormant table holding openings of ours", "add table inet quiet { flags dormant; }\n"
          "add chain inet quiet input { type filter hook input priority filter; policy drop; }\n"
          "add rule inet quiet input udp dport { 8211, 27016 } drop\n"
          "insert rule inet quiet input udp dport 8211 accept comment \"Hostwarden my-world game\"\n"
          "insert rule inet quiet input udp dport 27016 accept comment \"Hostwarden my-world query\"\n",
          { types::FirewallStatus::Allowed, std::nullopt }, through },
    };
    for (auto const& c : cases) {
        (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" });
        nft(c.rules);
        auto const administrators = c.rules.find("Hostwarden") == std::string::npos ? administrators_rules() : std::string {};
        auto const applied = layer->apply_firewall_rules(world());
        auto const status = layer->firewall_status(world());
        auto const arrived = reached(*rig, ports);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(arrived, c.arrived) << c.what;
        expect_status_agrees(status, arrived, c.what);
        EXPECT_EQ(applied.has_value(), c.status.status != types::FirewallStatus::Blocked) << c.what;
        if (applied) {
            // Nothing of ours stays behind, wherever the administrator's tables are.
            ASSERT_TRUE(layer->remove_firewall_rules(world())) << c.what;
            EXPECT_EQ(ruleset().find("Hostwarden"), std::string::npos) << c.what << ": " << ruleset();
            if (!administrators.empty()) {
                EXPECT_EQ(administrators_rules(), administrators) << c.what << ": the administrator's rule set is as it was";
            }
            continue;
        }
        // The command opens the chain that drops them, wherever it is.
        run_remedy(applied.error().command);
        EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Allowed) << c.what;
        EXPECT_EQ(reached(*rig, ports), through) << c.what;
        ASSERT_TRUE(layer->remove_firewall_rules(world()));
        EXPECT_EQ(ruleset().find("Hostwarden"), std::string::npos) << c.what << ": " << ruleset();
        EXPECT_EQ(administrators_rules(), administrators) << c.what << ": the administrator's rule set is as it was";
    }

    (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" });
    for (auto port : ports) {
        // -w: the lock is the machine's (/run/xtables.lock), whatever the network namespace; other tests and programs
        // may hold it for a moment.
        auto run = run_program({ "/usr/sbin/iptables-legacy", "-w", "-A", "INPUT", "-p", "udp", "--dport", std::to_string(port), "-j", "DROP" });
        ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error().message);
    }
    (void)layer->apply_firewall_rules(world());
    auto const status = layer->firewall_status(world());
    EXPECT_EQ(status.status, types::FirewallStatus::Unknown) << "iptables-legacy's rules are not in nft's listing";
    EXPECT_NE(status.detail.value_or("").find("iptables-legacy"), std::string::npos) << status.detail.value_or("");
    EXPECT_EQ(reached(*rig, ports), stopped);
}

// Without the right to read the rule set, the command cannot know another table's drop: the sentence says so, and
// the status, once it can be read, says what the datagrams did.
TEST_F(RouterFirewall, an_unprivileged_apply_behind_another_tables_drop_says_the_command_may_not_be_enough)
{
    HOSTWARDEN_NEED_RIG(rig);
    (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" });
    nft(fmt::format("add table inet filter\nadd chain inet filter input {{ type filter hook input priority filter; policy drop; }}\n"
                    "add rule inet filter input udp dport {} accept\n",
                    sentinel_port));
    auto unprivileged = system_network_layer(data.path, NetworkOptions { .nft_prefix = nobody });
    auto const applied = unprivileged->apply_firewall_rules(world());
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().sentence.find("If another table drops these ports (this user cannot see), the command alone will not open them."), std::string::npos)
        << applied.error().sentence;
    EXPECT_LT(applied.error().command.size(), 600U) << "short enough to read: " << applied.error().command;
    EXPECT_EQ(applied.error().command.find("while"), std::string::npos) << applied.error().command;
    run_remedy(applied.error().command);
    auto const status = layer->firewall_status(world());
    auto const arrived = reached(*rig, { 8211, 27016 });
    EXPECT_EQ(status.status, types::FirewallStatus::Blocked);
    EXPECT_EQ(arrived, (std::map<std::uint16_t, bool> { { 8211, false }, { 27016, false } }));
    expect_status_agrees(status, arrived, "pasted unprivileged command");
}

TEST_F(RouterFirewall, where_ufw_manages_the_firewall_the_rules_are_ufw_rules_and_the_status_follows_real_traffic)
{
    HOSTWARDEN_NEED_RIG(rig);
    if (!std::filesystem::exists("/usr/sbin/ufw"))
        GTEST_SKIP() << "ufw is not installed (scripts/packages.txt lists it)";
    (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" });
    ward::testing::TempDir copy { "router-ufw" };
    std::vector<std::uint16_t> const ports { 8211, 27016 };
    with_private_ufw(copy.path, [&] {
        ufw({ "--force", "enable" });
        ufw({ "allow", fmt::format("{}/udp", sentinel_port) });
        EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Missing);
        EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, false }, { 27016, false } })) << "ufw denies by default";

        ASSERT_TRUE(layer->apply_firewall_rules(world()));
        EXPECT_NE(ufw_rules().find("8211/udp                   ALLOW IN    Anywhere                   # Hostwarden my-world game"), std::string::npos)
            << ufw_rules();
        EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Allowed);
        EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, true }, { 27016, true } }));
        ASSERT_TRUE(layer->apply_firewall_rules(world()));
        EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Allowed) << "applied twice, still one rule each";

        ASSERT_TRUE(layer->remove_firewall_rules(world()));
        EXPECT_EQ(ufw_rules().find("Hostwarden"), std::string::npos) << ufw_rules();
        EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, false }, { 27016, false } }));

        // Without the right to change the firewall, the command to paste is ufw's own.
        auto unprivileged = system_network_layer(data.path, NetworkOptions { .nft_prefix = { "/usr/bin/setpriv", "--bounding-set", "-net_admin" } });
        auto const applied = unprivileged->apply_firewall_rules(world());
        ASSERT_FALSE(applied);
        EXPECT_NE(applied.error().command.find("sudo ufw allow 8211/udp comment 'Hostwarden my-world game'"), std::string::npos) << applied.error().command;
        run_remedy(applied.error().command);
        EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Allowed);
        EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, true }, { 27016, true } }));
        ufw({ "--force", "disable" });
    });
}

// ufw's first matching rule decides: an administrator's deny that covers the ports comes before an appended allow.
TEST_F(RouterFirewall, where_a_ufw_deny_covers_the_ports_our_rules_and_the_pasted_command_go_in_before_it)
{
    HOSTWARDEN_NEED_RIG(rig);
    if (!std::filesystem::exists("/usr/sbin/ufw"))
        GTEST_SKIP() << "ufw is not installed (scripts/packages.txt lists it)";
    (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" });
    ward::testing::TempDir copy { "router-ufw-deny" };
    std::vector<std::uint16_t> const ports { 8211, 27016 };
    std::map<std::uint16_t, bool> const through { { 8211, true }, { 27016, true } };
    with_private_ufw(copy.path, [&] {
        ufw({ "--force", "enable" });
        ufw({ "allow", fmt::format("{}/udp", sentinel_port) });
        ufw({ "deny", "8000:30000/udp" });

        ASSERT_TRUE(layer->apply_firewall_rules(world()));
        auto status = layer->firewall_status(world());
        auto arrived = reached(*rig, ports);
        EXPECT_EQ(status.status, types::FirewallStatus::Allowed) << status.detail.value_or("") << "\n" << ufw_rules();
        EXPECT_EQ(arrived, through) << ufw_rules();
        expect_status_agrees(status, arrived, "ufw deny, applied");
        ASSERT_TRUE(layer->remove_firewall_rules(world()));
        status = layer->firewall_status(world());
        EXPECT_EQ(status.status, types::FirewallStatus::Missing);

        auto unprivileged = system_network_layer(data.path, NetworkOptions { .nft_prefix = nobody });
        auto const applied = unprivileged->apply_firewall_rules(world());
        ASSERT_FALSE(applied);
        run_remedy(applied.error().command);
        status = layer->firewall_status(world());
        arrived = reached(*rig, ports);
        EXPECT_EQ(status.status, types::FirewallStatus::Allowed) << status.detail.value_or("") << "\n" << ufw_rules();
        EXPECT_EQ(arrived, through) << applied.error().command << "\n" << ufw_rules();
        expect_status_agrees(status, arrived, "ufw deny, pasted");
        run_remedy(applied.error().command);
        EXPECT_EQ(reached(*rig, ports), through) << "pasted twice, still before the deny: " << ufw_rules();
        ufw({ "--force", "disable" });
    });
}

// Every file under `folder` and its bytes: an administrator's configuration, to hold against itself later.
std::map<std::string, std::string> files_under(std::filesystem::path const& folder)
{
    std::map<std::string, std::string> files;
    for (auto const& entry : std::filesystem::recursive_directory_iterator { folder })
        if (entry.is_regular_file()) {
            std::ifstream in { entry.path(), std::ios::binary };
            files[entry.path().lexically_relative(folder).string()] = std::string { std::istreambuf_iterator<char> { in }, {} };
        }
    return files;
}

// The administrator's own ufw rules, against real traffic: those our rule would be taken for (the same tuple) stay
// as they are through apply and remove, a deny of that tuple is named as the rule that must go, and rules of every
// other form that come before ours (by source, interface, destination, source port) are read. After remove, ufw's
// files are byte for byte what the administrator had. NB: each case takes about 16 s (ufw is a Python program, run
// a dozen times): the cases are in three tests, which CTest runs side by side.
struct UfwAdministratorCase {
    std::string_view what;
    // The administrator's rules before the apply, and those inserted first after it (taken out again after the
    // remove, with `ufw delete`).
    std::vector<std::vector<std::string>> before, after;
    types::FirewallStatus status;
    std::map<std::uint16_t, bool> arrived;
    std::string_view sentence; // Of the apply; empty where it succeeds.
};

void expect_the_administrators_ufw_rules_stay(RouterRig const& rig, NetworkLayer& layer, std::vector<UfwAdministratorCase> const& cases)
{
    std::vector<std::uint16_t> const ports { 8211, 27016 };
    (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" });
    for (auto const& c : cases) {
        ward::testing::TempDir copy { "router-ufw-admin" };
        with_private_ufw(copy.path, [&] {
            ufw({ "--force", "enable" });
            ufw({ "allow", fmt::format("{}/udp", sentinel_port) });
            for (auto const& rule : c.before)
                ufw(rule);
            auto const files = files_under("/etc/ufw");
            auto const listed = ufw_rules();

            auto const applied = layer.apply_firewall_rules(world());
            EXPECT_EQ(applied ? std::string {} : applied.error().sentence, c.sentence) << c.what;
            if (!applied) {
                EXPECT_EQ(applied.error().command, "") << c.what << ": nothing to paste can open the port";
            }
            for (auto rule : c.after) {
                rule.insert(rule.begin(), { "insert", "1" });
                ufw(rule);
            }
            auto const status = layer.firewall_status(world());
            auto const arrived = reached(rig, ports);
            EXPECT_EQ(status.status, c.status) << c.what << ": " << status.detail.value_or("") << "\n" << ufw_rules();
            EXPECT_EQ(arrived, c.arrived) << c.what << "\n" << ufw_rules();
            expect_status_agrees(status, arrived, c.what);

            ASSERT_TRUE(layer.remove_firewall_rules(world())) << c.what;
            for (auto rule : c.after) {
                rule.insert(rule.begin(), "delete");
                ufw(rule);
            }
            EXPECT_EQ(ufw_rules(), listed) << c.what << ": the administrator's rule set is as it was";
            EXPECT_EQ(files_under("/etc/ufw"), files) << c.what << ": and so are ufw's files";
            ufw({ "--force", "disable" });
        });
    }
}

// An allow, a limit or a deny of our very tuple.
TEST_F(RouterFirewall, where_ufw_holds_the_administrators_own_rules_of_our_tuple_they_stay_as_they_are_and_the_status_follows_real_traffic)
{
    HOSTWARDEN_NEED_RIG(rig);
    if (!std::filesystem::exists("/usr/sbin/ufw"))
        GTEST_SKIP() << "ufw is not installed (scripts/packages.txt lists it)";
    using Status = types::FirewallStatus;
    expect_the_administrators_ufw_rules_stay(*rig, *layer, {
        { "the administrator's own allow of the game port", { { "allow", "8211/udp" } }, {}, Status::Allowed, { { 8211, true }, { 27016, true } }, "" },
        { "the administrator's own limit of both ports", { { "limit", "8211/udp" }, { "limit", "27016/udp" } }, {}, Status::Unknown,
          { { 8211, true }, { 27016, true } }, "" },
        { "the administrator's own deny of the game port", { { "deny", "8211/udp" } }, {}, Status::Blocked, { { 8211, false }, { 27016, true } },
          "UDP 8211 stays blocked by the administrator's own ufw rule 2 (8211/udp DENY IN Anywhere): the firewall counts this instance's rule as "
          "that same rule and keeps it as it is, so the administrator's rule must go before the port can open." },
    });
}

// A deny of the LAN by its source or its interface, before the apply and put first after it.
TEST_F(RouterFirewall, where_ufw_holds_the_administrators_own_rules_denying_the_lan_they_stay_as_they_are_and_the_status_follows_real_traffic)
{
    HOSTWARDEN_NEED_RIG(rig);
    if (!std::filesystem::exists("/usr/sbin/ufw"))
        GTEST_SKIP() << "ufw is not installed (scripts/packages.txt lists it)";
    using Status = types::FirewallStatus;
    expect_the_administrators_ufw_rules_stay(*rig, *layer, {
        { "a deny of the LAN by its source, before the apply", { { "deny", "from", "192.168.77.0/24" } }, {}, Status::Allowed,
          { { 8211, true }, { 27016, true } }, "" },
        { "a deny on the LAN's interface, before the apply", { { "deny", "in", "on", "lan0", "to", "any", "port", "8211", "proto", "udp" } }, {},
          Status::Allowed, { { 8211, true }, { 27016, true } }, "" },
        { "a deny of the LAN by its source, put first after the apply", {},
          { { "deny", "from", "192.168.77.0/24", "to", "any", "port", "8211,27016", "proto", "udp" } }, Status::Blocked,
          { { 8211, false }, { 27016, false } }, "" },
        { "a deny on the LAN's interface, put first after the apply", {}, { { "deny", "in", "on", "lan0", "to", "any", "port", "8211,27016", "proto", "udp" } },
          Status::Blocked, { { 8211, false }, { 27016, false } }, "" },
    });
}

// A deny to this address, a reject by source port and a deny of another network, put first after the apply.
TEST_F(RouterFirewall, where_ufw_holds_the_administrators_own_rules_of_other_forms_they_stay_as_they_are_and_the_status_follows_real_traffic)
{
    HOSTWARDEN_NEED_RIG(rig);
    if (!std::filesystem::exists("/usr/sbin/ufw"))
        GTEST_SKIP() << "ufw is not installed (scripts/packages.txt lists it)";
    using Status = types::FirewallStatus;
    expect_the_administrators_ufw_rules_stay(*rig, *layer, {
        { "a deny to this address, put first after the apply", {}, { { "deny", "to", "192.168.77.10", "port", "27016", "proto", "udp" } }, Status::Blocked,
          { { 8211, true }, { 27016, false } }, "" },
        { "a reject by source port, put first after the apply", {}, { { "reject", "from", "192.168.77.0/24", "port", "5000", "to", "any", "port", "8211", "proto", "udp" } },
          Status::Unknown, { { 8211, true }, { 27016, true } }, "" },
        { "a deny of another network, put first after the apply", {}, { { "deny", "from", "10.9.0.0/16" } }, Status::Restricted,
          { { 8211, true }, { 27016, true } }, "" },
    });
}

// Every line of firewalld's listings, runtime and permanent, that names one of ours.
std::string firewalld_traces(testing::FirewalldDaemon const& firewalld)
{
    std::string found;
    for (std::vector<std::string> const& args : { std::vector<std::string> { "--list-all-zones" }, { "--permanent", "--list-all-zones" },
                                                  { "--get-services" }, { "--permanent", "--get-services" } }) {
        std::istringstream lines { firewalld.cmd(args) };
        for (std::string line; std::getline(lines, line);)
            if (line.find("hostwarden") != std::string::npos)
                found += fmt::format("{}: {}\n", fmt::join(args, " "), line);
    }
    for (auto const& file : firewalld.service_files())
        found += fmt::format("service file {}\n", file);
    return found;
}

// The administrator's own entries in firewalld's default zone, runtime and permanent: the sentinel, and a TCP opening
// of the game port that is not ours to remove.
void add_administrators_ports(testing::FirewalldDaemon const& firewalld)
{
    for (auto const& port : { fmt::format("{}/udp", sentinel_port), std::string { "8211/tcp" } }) {
        firewalld.cmd({ fmt::format("--add-port={}", port) });
        firewalld.cmd({ "--permanent", fmt::format("--add-port={}", port) });
    }
}

// NB: the firewalld cases are long (firewall-cmd is a Python program, run a hundred times in one case): CTest runs
// each in a process of its own, beside the others, so they are cut where the firewall holds nothing of ours.
TEST_F(RouterFirewall, where_firewalld_manages_the_firewall_the_rules_are_services_of_ours_and_the_status_follows_real_traffic)
{
    HOSTWARDEN_NEED_RIG(rig);
    with_firewalld(*rig, [&](testing::FirewalldDaemon const& firewalld) {
        std::vector<std::uint16_t> const ports { 8211, 27016 };
        add_administrators_ports(firewalld);
        EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Missing);
        EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, false }, { 27016, false } })) << "firewalld's default zone rejects";

        ASSERT_TRUE(layer->apply_firewall_rules(world()));
        for (auto const* service : { "hostwarden-my-world-game", "hostwarden-my-world-query" })
            EXPECT_EQ(firewalld.cmd({ "--permanent", "--zone=public", fmt::format("--query-service={}", service) }), "yes\n") << "permanently";
        // At runtime, the ports: the runtime learns a new service only at a reload.
        for (auto const* port : { "8211/udp", "27016/udp" })
            EXPECT_EQ(firewalld.cmd({ "--zone=public", fmt::format("--query-port={}", port) }), "yes\n") << port << " at runtime";
        EXPECT_EQ(firewalld.cmd({ "--permanent", "--service=hostwarden-my-world-game", "--get-ports" }), "8211/udp\n");
        EXPECT_EQ(firewalld.cmd({ "--permanent", "--service=hostwarden-my-world-query", "--get-short" }), "Hostwarden my-world query\n");
        EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Allowed);
        EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, true }, { 27016, true } }));
        // Runtime and permanent apart (the game port taken out of the runtime zone by hand): the status follows the
        // runtime, and applying again puts both in agreement.
        firewalld.cmd({ "--zone=public", "--remove-port=8211/udp" });
        EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Blocked);
        EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, false }, { 27016, true } }));
        ASSERT_TRUE(layer->apply_firewall_rules(world()));
        EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Allowed) << "applied twice, still the same two services";
        EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, true }, { 27016, true } }));

        // Panic mode drops everything, whatever is open: it is said as such, with nothing to paste.
        firewalld.cmd({ "--panic-on" });
        {
            auto const locked = layer->apply_firewall_rules(world());
            auto const status = layer->firewall_status(world());
            auto const arrived = reached(*rig, ports, [&] { firewalld.cmd({ "--panic-off" }); });
            ASSERT_FALSE(locked);
            EXPECT_EQ(locked.error().sentence, "UDP 8211 and 27016 stay blocked: firewalld's panic mode is on and drops every datagram, and no rule can open "
                                               "a port until the administrator turns it off.");
            EXPECT_EQ(locked.error().command, "");
            EXPECT_EQ(status, (types::FirewallStatusDto { types::FirewallStatus::Blocked, "UDP 8211 and 27016: firewalld's panic mode is on and drops every "
                                                                                          "datagram, and no rule can open a port until the administrator turns it off" }));
            EXPECT_EQ(arrived, (std::map<std::uint16_t, bool> { { 8211, false }, { 27016, false } }));
        }

        ASSERT_TRUE(layer->remove_firewall_rules(world()));
        EXPECT_EQ(firewalld_traces(firewalld), "") << "nothing of ours is left, at runtime or permanently";
        EXPECT_EQ(firewalld.cmd({ "--permanent", "--zone=public", "--list-ports" }), "8211/tcp 9999/udp\n") << "the administrator's own entries stay";
        EXPECT_EQ(firewalld.cmd({ "--zone=public", "--list-ports" }), "8211/tcp 9999/udp\n") << "and at runtime";
        EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Missing);
        EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, false }, { 27016, false } }));
    });
}

void iptables_nft(std::vector<std::string> args)
{
    args.insert(args.begin(), { "/usr/sbin/iptables-nft", "-w" });
    auto run = run_program(args);
    ASSERT_TRUE(run && run->exit_code == 0) << fmt::format("{}", fmt::join(args, " ")) << ": " << (run ? run->err : run.error().message);
}

// The rule set as the administrator wrote it: counters, which passing datagrams change, left out.
std::string rules_without_counters()
{
    // A counter statement may open a rule ("counter packets 5 bytes 165 jump DOCKER") or follow a match.
    static std::regex const counter { R"(counter packets [0-9]+ bytes [0-9]+ ?)" };
    return std::regex_replace(administrators_rules(), counter, "");
}

// A listing without the blocks (a table, a chain) whose first line `opens` picks, each up to its closing line.
std::string without_blocks(std::string const& rules, std::function<bool(std::string const&)> const& opens, std::string_view closing)
{
    std::string out;
    bool inside = false;
    std::istringstream lines { rules };
    for (std::string line; std::getline(lines, line);) {
        if (opens(line))
            inside = true;
        else if (!inside)
            out += line + "\n";
        else if (line == closing)
            inside = false;
    }
    return out;
}

// The rule set without firewalld's own table, which our runtime ports change.
std::string outside_firewalld(std::string const& rules)
{
    return without_blocks(rules, [](std::string const& line) { return line.starts_with("table inet firewalld "); }, "}");
}

// What firewalld holds, runtime and permanent.
std::string firewalld_configuration(testing::FirewalldDaemon const& firewalld)
{
    return firewalld.cmd({ "--list-all-zones" }) + firewalld.cmd({ "--permanent", "--list-all-zones" }) + firewalld.cmd({ "--list-all-policies" })
        + firewalld.cmd({ "--permanent", "--list-all-policies" });
}

// firewalld's reload flushes every iptables table of the host: the administrator's iptables-nft rules (a drop of
// other ports, docker's chains and NAT) and firewalld's runtime-only changes stay as they are through apply and
// remove, by the program and pasted by hand.
TEST_F(RouterFirewall, where_firewalld_runs_beside_iptables_rules_and_runtime_only_changes_apply_and_remove_leave_them_as_they_are)
{
    HOSTWARDEN_NEED_RIG(rig);
    with_firewalld(*rig, [&](testing::FirewalldDaemon const& firewalld) {
        add_administrators_ports(firewalld);
        firewalld.cmd({ "--add-port=5000/udp" });
        // A rich rule a reload would lose, of another port: one that turned a LAN peer away would rightly leave the
        // ports blocked (the rich-rule case below).
        firewalld.cmd({ "--add-rich-rule=rule family=ipv4 source address=192.168.77.30 port port=6000 protocol=udp accept" });
        for (std::vector<std::string> const& args : {
                 std::vector<std::string> { "-I", "INPUT", "1", "-p", "udp", "--dport", "21000:21001", "-j", "DROP" },
                 { "-N", "DOCKER-USER" },
                 { "-A", "DOCKER-USER", "-j", "RETURN" },
                 { "-N", "DOCKER" },
                 { "-A", "FORWARD", "-j", "DOCKER-USER" },
                 { "-A", "FORWARD", "-o", "docker0", "-j", "DOCKER" },
                 { "-t", "nat", "-N", "DOCKER" },
                 { "-t", "nat", "-A", "PREROUTING", "-j", "DOCKER" },
                 { "-t", "nat", "-A", "DOCKER", "-p", "tcp", "--dport", "8080", "-j", "DNAT", "--to-destination", "172.17.0.2:80" },
                 { "-t", "nat", "-A", "POSTROUTING", "-s", "172.17.0.0/16", "!", "-o", "docker0", "-j", "MASQUERADE" },
             })
            iptables_nft(args);
        auto const rules = rules_without_counters();
        auto const configuration = firewalld_configuration(firewalld);
        ASSERT_NE(rules.find("DOCKER-USER"), std::string::npos) << rules;
        std::vector<std::uint16_t> const ports { 8211, 27016, 5000, 21000 };
        std::map<std::uint16_t, bool> const opened { { 8211, true }, { 27016, true }, { 5000, true }, { 21000, false } };
        auto const expect_opened_and_kept = [&](std::string_view what) {
            EXPECT_EQ(outside_firewalld(rules_without_counters()), outside_firewalld(rules)) << what << ": the other tables stay";
            auto const status = layer->firewall_status(world());
            auto const arrived = reached(*rig, ports);
            EXPECT_EQ(status.status, types::FirewallStatus::Allowed) << what << ": " << status.detail.value_or("");
            EXPECT_EQ(arrived, opened) << what;
        };
        auto const expect_all_kept = [&](std::string_view what) {
            EXPECT_EQ(rules_without_counters(), rules) << what;
            EXPECT_EQ(firewalld_configuration(firewalld), configuration) << what;
            EXPECT_EQ(firewalld_traces(firewalld), "") << what;
        };

        for (auto const* what : { "applied", "applied again" }) {
            auto const applied = layer->apply_firewall_rules(world());
            ASSERT_TRUE(applied) << what << ": " << applied.error().sentence;
            expect_opened_and_kept(what);
        }
        auto const removed_here = layer->remove_firewall_rules(world());
        ASSERT_TRUE(removed_here) << removed_here.error().sentence;
        expect_all_kept("removed");

        auto unprivileged = system_network_layer(data.path, NetworkOptions { .nft_prefix = nobody });
        auto const applied = unprivileged->apply_firewall_rules(world());
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().command.find("--reload"), std::string::npos) << applied.error().command;
        run_remedy(applied.error().command);
        expect_opened_and_kept("the pasted apply");
        auto const removed = unprivileged->remove_firewall_rules(world());
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().command.find("--reload"), std::string::npos) << removed.error().command;
        run_remedy(removed.error().command);
        expect_all_kept("the pasted remove");
    });
}

// The rule set without the chains ufw renders its rule list into (ufw-user-input, ufw6-user-limit, ...), which ufw
// writes anew at every add and delete: that list is compared as `ufw status numbered` prints it.
std::string outside_ufws_list(std::string const& rules)
{
    return without_blocks(rules, [](std::string const& line) { return line.starts_with("\tchain ufw-user-") || line.starts_with("\tchain ufw6-user-"); }, "\t}");
}

// ufw on, and a drop outside ufw's own list: an administrator's rule first in INPUT, a fail2ban-like chain jumped
// from INPUT that rejects the peer, a line of before.rules. The status follows the datagrams, the pasted command
// opens what the chain drops, and after apply, the paste and remove, the rule set is what the administrator had.
TEST_F(RouterFirewall, where_ufw_is_on_a_drop_outside_its_list_is_read_and_apply_and_remove_leave_the_administrators_rules)
{
    HOSTWARDEN_NEED_RIG(rig);
    if (!std::filesystem::exists("/usr/sbin/ufw"))
        GTEST_SKIP() << "ufw is not installed (scripts/packages.txt lists it)";
    struct Case {
        std::string_view what;
        std::function<void()> drop; // Run with ufw on and the sentinel let in.
        std::map<std::uint16_t, bool> arrived; // After apply.
    };
    auto const before_rules_drop = [] {
        std::ifstream in { "/etc/ufw/before.rules" };
        std::string text { std::istreambuf_iterator<char> { in }, {} };
        auto const at = text.find("# don't delete the 'COMMIT' line");
        ASSERT_NE(at, std::string::npos) << text;
        text.insert(at, "-A ufw-before-input -p udp --dport 27016 -j DROP\n");
        std::ofstream { "/etc/ufw/before.rules", std::ios::trunc } << text;
        ufw({ "reload" });
    };
    std::vector<Case> const cases {
        { "an administrator's drop first in INPUT", [] { iptables_nft({ "-I", "INPUT", "1", "-p", "udp", "--dport", "8211", "-j", "DROP" }); },
          { { 8211, false }, { 27016, true } } },
        { "a fail2ban-like chain that rejects the peer",
          [] {
              iptables_nft({ "-N", "f2b-game" });
              iptables_nft({ "-A", "f2b-game", "-s", "192.168.77.20/32", "-j", "REJECT", "--reject-with", "icmp-port-unreachable" });
              iptables_nft({ "-A", "f2b-game", "-j", "RETURN" });
              iptables_nft({ "-I", "INPUT", "1", "-p", "udp", "-m", "multiport", "--dports", "8211,27016", "-j", "f2b-game" });
          },
          { { 8211, false }, { 27016, false } } },
        { "a drop line in before.rules", before_rules_drop, { { 8211, true }, { 27016, false } } },
    };
    std::vector<std::uint16_t> const ports { 8211, 27016 };
    for (auto const& c : cases) {
        ward::testing::TempDir copy { "router-ufw-outside" };
        with_private_ufw(copy.path, [&] {
            ufw({ "--force", "enable" });
            ufw({ "allow", fmt::format("{}/udp", sentinel_port) });
            c.drop();
            auto const rules = outside_ufws_list(rules_without_counters());
            auto const listed = ufw_rules();

            auto const applied = layer->apply_firewall_rules(world());
            auto status = layer->firewall_status(world());
            auto arrived = reached(*rig, ports);
            ASSERT_FALSE(applied) << c.what << ": apply says the ports stay blocked";
            EXPECT_NE(applied.error().sentence.find("blocked: the chain ip filter INPUT drops"), std::string::npos) << c.what << ": " << applied.error().sentence;
            EXPECT_EQ(status.status, types::FirewallStatus::Blocked) << c.what << ": " << status.detail.value_or("") << "\n" << rules;
            EXPECT_EQ(arrived, c.arrived) << c.what << "\n" << rules;
            expect_status_agrees(status, arrived, c.what);

            run_remedy(applied.error().command);
            status = layer->firewall_status(world());
            arrived = reached(*rig, ports);
            EXPECT_EQ(status.status, types::FirewallStatus::Allowed) << c.what << ", pasted: " << status.detail.value_or("") << "\n" << applied.error().command;
            EXPECT_EQ(arrived, (std::map<std::uint16_t, bool> { { 8211, true }, { 27016, true } })) << c.what << ", pasted";

            ASSERT_TRUE(layer->remove_firewall_rules(world())) << c.what;
            EXPECT_EQ(outside_ufws_list(rules_without_counters()), rules) << c.what << ": the administrator's rule set is as it was";
            EXPECT_EQ(ufw_rules(), listed) << c.what << ": and so is ufw's list";
            ufw({ "--force", "disable" });
        });
        (void)run_program({ "/usr/sbin/nft", "flush", "ruleset" });
    }
}

// A rich rule of the administrator's that drops or rejects the peer or the whole LAN comes before every service: apply
// and status name it as firewalld lists it, and offer nothing to paste. Once the administrator takes it out, our
// services let the datagrams through.
TEST_F(RouterFirewall, where_a_firewalld_rich_rule_turns_the_lan_away_apply_and_status_name_it_and_offer_nothing_to_paste)
{
    HOSTWARDEN_NEED_RIG(rig);
    with_firewalld(*rig, [&](testing::FirewalldDaemon const& firewalld) {
        std::vector<std::uint16_t> const ports { 8211, 27016 };
        add_administrators_ports(firewalld);
        struct Case {
            std::string_view what;
            std::string rule; // As given to firewall-cmd.
            std::string_view listed; // As firewalld lists it.
        };
        std::vector<Case> const cases {
            { "a reject of the peer", "rule family=ipv4 source address=192.168.77.20 reject", R"(rule family="ipv4" source address="192.168.77.20" reject)" },
            { "a drop of the LAN", "rule family=ipv4 source address=192.168.77.0/24 drop", R"(rule family="ipv4" source address="192.168.77.0/24" drop)" },
            { "a reject of the LAN", "rule family=ipv4 source address=192.168.77.0/24 reject", R"(rule family="ipv4" source address="192.168.77.0/24" reject)" },
        };
        for (auto const& c : cases) {
            for (bool permanent : { false, true })
                firewalld.cmd(permanent ? std::vector<std::string> { "--permanent", fmt::format("--add-rich-rule={}", c.rule) }
                                        : std::vector<std::string> { fmt::format("--add-rich-rule={}", c.rule) });
            auto const rich_rules = firewalld.cmd({ "--zone=public", "--list-rich-rules" });
            auto const applied = layer->apply_firewall_rules(world());
            auto const status = layer->firewall_status(world());
            EXPECT_EQ(firewalld.cmd({ "--zone=public", "--list-rich-rules" }), rich_rules) << c.what << ": the administrator's rule stays";
            // The rule turns the sentinel away too: the administrator takes it out before it is sent.
            auto const arrived = reached(*rig, ports, [&] {
                for (bool permanent : { false, true })
                    firewalld.cmd(permanent ? std::vector<std::string> { "--permanent", fmt::format("--remove-rich-rule={}", c.rule) }
                                            : std::vector<std::string> { fmt::format("--remove-rich-rule={}", c.rule) });
            });
            auto const why = fmt::format("the administrator's own firewalld rich rule must go before the ports can open: it comes before any service "
                                         "and turns these datagrams away ({} in the zone public)",
                                         c.listed);
            ASSERT_FALSE(applied) << c.what;
            EXPECT_EQ(applied.error().sentence, fmt::format("UDP 8211 and 27016 stay blocked: {}.", why)) << c.what;
            EXPECT_EQ(applied.error().command, "") << c.what << ": no command of ours can open the ports";
            EXPECT_EQ(status, (types::FirewallStatusDto { types::FirewallStatus::Blocked, fmt::format("UDP 8211 and 27016: {}", why) })) << c.what;
            EXPECT_EQ(arrived, (std::map<std::uint16_t, bool> { { 8211, false }, { 27016, false } })) << c.what;
            expect_status_agrees(status, arrived, c.what);
            EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Allowed) << c.what;
            EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, true }, { 27016, true } })) << c.what;
            ASSERT_TRUE(layer->remove_firewall_rules(world())) << c.what;
            EXPECT_EQ(firewalld_traces(firewalld), "") << c.what;
        }
    });
}

TEST_F(RouterFirewall, where_firewalld_manages_the_firewall_a_user_without_the_right_gets_firewalld_commands_to_paste)
{
    HOSTWARDEN_NEED_RIG(rig);
    with_firewalld(*rig, [&](testing::FirewalldDaemon const& firewalld) {
        std::vector<std::uint16_t> const ports { 8211, 27016 };
        add_administrators_ports(firewalld);
        // Without the right to change the firewall, the command to paste is firewalld's own.
        auto unprivileged = system_network_layer(
            data.path, NetworkOptions { .nft_prefix = { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" } });
        auto const applied = unprivileged->apply_firewall_rules(world());
        ASSERT_FALSE(applied);
        EXPECT_TRUE(applied.error().sentence.starts_with(
            "could not add firewall rule Hostwarden my-world game (firewalld does not let this user read or change the firewall)."))
            << applied.error().sentence;
        EXPECT_NE(applied.error().command.find("sudo firewall-cmd -q --permanent --new-service=hostwarden-my-world-query"), std::string::npos)
            << applied.error().command;
        run_remedy(applied.error().command);
        EXPECT_EQ(layer->firewall_status(world()).status, types::FirewallStatus::Allowed);
        EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, true }, { 27016, true } }));
        auto const removed = unprivileged->remove_firewall_rules(world());
        ASSERT_FALSE(removed);
        run_remedy(removed.error().command);
        EXPECT_EQ(firewalld_traces(firewalld), "");
        EXPECT_EQ(reached(*rig, ports), (std::map<std::uint16_t, bool> { { 8211, false }, { 27016, false } }));
    });
}

// The LAN interface bound to the zone "internal", the sentinel let through there and in the default zone.
void bind_the_lan_to_the_internal_zone(testing::FirewalldDaemon const& firewalld)
{
    for (auto const* zone : { "public", "internal" }) {
        firewalld.cmd({ fmt::format("--zone={}", zone), fmt::format("--add-port={}/udp", sentinel_port) });
        firewalld.cmd({ "--permanent", fmt::format("--zone={}", zone), fmt::format("--add-port={}/udp", sentinel_port) });
    }
    firewalld.cmd({ "--zone=internal", "--change-interface=lan0" });
    firewalld.cmd({ "--permanent", "--zone=internal", "--change-interface=lan0" });
}

// firewalld judges a datagram by the zone of the interface it arrives on (or of its source): the services go there.
TEST_F(RouterFirewall, where_firewalld_binds_the_lan_interface_to_another_zone_the_services_go_into_that_zone)
{
    HOSTWARDEN_NEED_RIG(rig);
    with_firewalld(*rig, [&](testing::FirewalldDaemon const& firewalld) {
        std::vector<std::uint16_t> const ports { 8211, 27016 };
        std::map<std::uint16_t, bool> const through { { 8211, true }, { 27016, true } };
        bind_the_lan_to_the_internal_zone(firewalld);

        ASSERT_TRUE(layer->apply_firewall_rules(world()));
        EXPECT_NE(firewalld.cmd({ "--permanent", "--zone=internal", "--list-services" }).find("hostwarden-my-world-game"), std::string::npos);
        EXPECT_NE(firewalld.cmd({ "--zone=internal", "--list-ports" }).find("8211/udp"), std::string::npos);
        auto status = layer->firewall_status(world());
        auto arrived = reached(*rig, ports);
        EXPECT_EQ(status.status, types::FirewallStatus::Allowed) << status.detail.value_or("");
        EXPECT_EQ(arrived, through);
        expect_status_agrees(status, arrived, "the LAN interface's zone");

        // The game port in the default zone only: the status says what the datagrams do there.
        firewalld.cmd({ "--zone=internal", "--remove-port=8211/udp" });
        firewalld.cmd({ "--zone=public", "--add-port=8211/udp" });
        status = layer->firewall_status(world());
        arrived = reached(*rig, ports);
        EXPECT_EQ(status.status, types::FirewallStatus::Blocked) << status.detail.value_or("");
        EXPECT_EQ(arrived, (std::map<std::uint16_t, bool> { { 8211, false }, { 27016, true } }));
        ASSERT_TRUE(layer->remove_firewall_rules(world()));
        EXPECT_EQ(firewalld_traces(firewalld), "");
        firewalld.cmd({ "--zone=public", "--remove-port=8211/udp" });

        // A zone bound to the LAN's sources answers before the interface's.
        for (std::vector<std::string> const& args : { std::vector<std::string> { "--zone=work", fmt::format("--add-port={}/udp", sentinel_port) },
                                                      { "--zone=work", "--add-source=192.168.77.0/24" } }) {
            firewalld.cmd(args);
            auto permanent = args;
            permanent.insert(permanent.begin(), "--permanent");
            firewalld.cmd(permanent);
        }
        ASSERT_TRUE(layer->apply_firewall_rules(world()));
        EXPECT_NE(firewalld.cmd({ "--permanent", "--zone=work", "--list-services" }).find("hostwarden-my-world-game"), std::string::npos);
        EXPECT_NE(firewalld.cmd({ "--zone=work", "--list-ports" }).find("8211/udp"), std::string::npos);
        status = layer->firewall_status(world());
        arrived = reached(*rig, ports);
        // Other sources still meet the interface's zone, which does not hold the service.
        EXPECT_EQ(status, (types::FirewallStatusDto { types::FirewallStatus::Restricted, "allowed from 192.168.77.0/24 only" }));
        EXPECT_EQ(arrived, through);
        expect_status_agrees(status, arrived, "the LAN's source zone");
        ASSERT_TRUE(layer->remove_firewall_rules(world()));
        EXPECT_EQ(firewalld_traces(firewalld), "");
    });
}

// A runtime and permanent change to firewalld alike.
void both_configurations(testing::FirewalldDaemon const& firewalld, std::vector<std::string> args)
{
    firewalld.cmd(args);
    args.insert(args.begin(), "--permanent");
    firewalld.cmd(args);
}

// Source bindings that catch some or all of the LAN take its datagrams into their zones before the interface's zone:
// the services go into every such zone, and the status names a binding whose zone turns the datagrams away.
TEST_F(RouterFirewall, where_firewalld_binds_lan_sources_to_zones_the_services_go_into_each_zone_that_takes_the_datagrams)
{
    HOSTWARDEN_NEED_RIG(rig);
    with_firewalld(*rig, [&](testing::FirewalldDaemon const& firewalld) {
        std::vector<std::uint16_t> const ports { 8211, 27016 };
        std::map<std::uint16_t, bool> const through { { 8211, true }, { 27016, true } };
        std::map<std::uint16_t, bool> const turned_away { { 8211, false }, { 27016, false } };
        // The LAN interface in trusted, the peer bound to block (which lets the sentinel in).
        both_configurations(firewalld, { "--zone=trusted", "--change-interface=lan0" });
        both_configurations(firewalld, { "--zone=block", fmt::format("--add-port={}/udp", sentinel_port) });
        both_configurations(firewalld, { "--zone=block", "--add-source=192.168.77.20" });
        EXPECT_EQ(reached(*rig, ports), turned_away) << "block rejects the peer";

        ASSERT_TRUE(layer->apply_firewall_rules(world()));
        for (auto const* zone : { "block", "trusted" })
            EXPECT_NE(firewalld.cmd({ "--permanent", fmt::format("--zone={}", zone), "--list-services" }).find("hostwarden-my-world-game"), std::string::npos)
                << zone;
        auto status = layer->firewall_status(world());
        auto arrived = reached(*rig, ports);
        EXPECT_EQ(status.status, types::FirewallStatus::Allowed) << status.detail.value_or("");
        EXPECT_EQ(arrived, through);
        expect_status_agrees(status, arrived, "a peer bound to block");

        // The ports taken out of block's runtime by hand: the binding is named, and applying again opens them.
        for (auto const* port : { "8211/udp", "27016/udp" })
            firewalld.cmd({ "--zone=block", fmt::format("--remove-port={}", port) });
        status = layer->firewall_status(world());
        arrived = reached(*rig, ports);
        EXPECT_EQ(status, (types::FirewallStatusDto { types::FirewallStatus::Blocked, "UDP 8211 and 27016: 192.168.77.20 is bound to the zone block, whose "
                                                                                      "services do not let these datagrams in" }));
        EXPECT_EQ(arrived, turned_away);
        ASSERT_TRUE(layer->apply_firewall_rules(world()));
        EXPECT_EQ(reached(*rig, ports), through) << "applied again";
        ASSERT_TRUE(layer->remove_firewall_rules(world()));
        EXPECT_EQ(firewalld_traces(firewalld), "");
        both_configurations(firewalld, { "--zone=block", "--remove-source=192.168.77.20" });

        // The whole LAN in an ipset bound to drop: drop alone takes the datagrams, and the service goes there only.
        // An ipset reaches the runtime at a reload.
        firewalld.cmd({ "--permanent", "--new-ipset=lan", "--type=hash:net" });
        firewalld.cmd({ "--permanent", "--ipset=lan", "--add-entry=192.168.77.0/24" });
        firewalld.cmd({ "--reload" });
        both_configurations(firewalld, { "--zone=drop", fmt::format("--add-port={}/udp", sentinel_port) });
        both_configurations(firewalld, { "--zone=drop", "--add-source=ipset:lan" });
        ASSERT_TRUE(layer->apply_firewall_rules(world()));
        EXPECT_NE(firewalld.cmd({ "--permanent", "--zone=drop", "--list-services" }).find("hostwarden-my-world-game"), std::string::npos);
        EXPECT_EQ(firewalld.cmd({ "--permanent", "--zone=trusted", "--list-services" }).find("hostwarden"), std::string::npos)
            << "the ipset holds the whole LAN";
        status = layer->firewall_status(world());
        arrived = reached(*rig, ports);
        EXPECT_EQ(status.status, types::FirewallStatus::Allowed) << status.detail.value_or("");
        EXPECT_EQ(arrived, through);
        ASSERT_TRUE(layer->remove_firewall_rules(world()));
        EXPECT_EQ(firewalld_traces(firewalld), "");
        EXPECT_EQ(reached(*rig, ports), turned_away) << "drop takes the LAN again";
    });
}

// Without the right, the pasted command asks firewalld for the interface's zone itself.
TEST_F(RouterFirewall, where_firewalld_binds_the_lan_interface_to_another_zone_the_pasted_command_finds_that_zone)
{
    HOSTWARDEN_NEED_RIG(rig);
    with_firewalld(*rig, [&](testing::FirewalldDaemon const& firewalld) {
        std::vector<std::uint16_t> const ports { 8211, 27016 };
        std::map<std::uint16_t, bool> const through { { 8211, true }, { 27016, true } };
        bind_the_lan_to_the_internal_zone(firewalld);
        auto unprivileged = system_network_layer(data.path, NetworkOptions { .nft_prefix = nobody });
        auto const applied = unprivileged->apply_firewall_rules(world());
        ASSERT_FALSE(applied);
        run_remedy(applied.error().command);
        auto status = layer->firewall_status(world());
        auto arrived = reached(*rig, ports);
        EXPECT_EQ(status.status, types::FirewallStatus::Allowed) << applied.error().command;
        EXPECT_EQ(arrived, through) << applied.error().command;
        ASSERT_TRUE(layer->remove_firewall_rules(world()));
        EXPECT_EQ(firewalld_traces(firewalld), "");
    });
}

// Runs `work` on a thread with a mount namespace of its own where no firewall tool is installed: an empty folder
// over /usr/sbin (nft, iptables, ufw) and a file that cannot run over firewall-cmd.
void without_firewall_tools(std::function<void()> const& work)
{
    std::thread { [&] {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(::mount("tmpfs", "/usr/sbin", "tmpfs", 0, nullptr), 0);
        if (std::filesystem::exists("/usr/bin/firewall-cmd")) {
            ASSERT_EQ(::mount("/dev/null", "/usr/bin/firewall-cmd", nullptr, MS_BIND, nullptr), 0);
        }
        work();
    } }.join();
}

// Without any firewall tool nothing can be read or changed: the status says so, apply offers nothing that cannot
// run, and removing what was never made succeeds, for root and for a user without the right alike.
TEST_F(RouterFirewall, where_no_firewall_tool_is_installed_the_status_is_unknown_and_nothing_is_offered_to_paste)
{
    HOSTWARDEN_NEED_RIG(rig);
    std::string const why = "no firewall tool is installed (none of nft, iptables, ufw or firewall-cmd), so this host's firewall can be neither read "
                            "nor changed";
    without_firewall_tools([&] {
        for (auto const& prefix : { std::vector<std::string> {}, nobody }) {
            auto const who = prefix.empty() ? "root" : "an unprivileged user";
            auto host = system_network_layer(data.path, NetworkOptions { .nft_prefix = prefix });
            EXPECT_EQ(host->firewall_status(world()), (types::FirewallStatusDto { types::FirewallStatus::Unknown, why })) << who;
            auto const applied = host->apply_firewall_rules(world());
            ASSERT_FALSE(applied) << who;
            EXPECT_EQ(applied.error().sentence, fmt::format("could not add firewall rule Hostwarden my-world game ({}).", why)) << who;
            EXPECT_EQ(applied.error().command, "") << who;
            EXPECT_TRUE(host->remove_firewall_rules(world())) << who;
        }
    });
    // No firewall: the datagrams arrive, which the status could not know.
    EXPECT_EQ(reached(*rig, { 8211, 27016 }), (std::map<std::uint16_t, bool> { { 8211, true }, { 27016, true } }));
}

} // namespace
} // namespace hostwarden::netcfg
