#include "firewalld_firewall.h"

#include "../firewall_verdict.h"
#include "nft_firewall.h"
#include "rule_object_name.h"
#include "run_program.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <charconv>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <ward/rt/log.h>

namespace hostwarden::netcfg {

// Named: the library compiles in unity batches, beside the other firewall components' helpers.
namespace firewalld_detail {

constexpr char const* firewall_cmd_program = "/usr/bin/firewall-cmd";
constexpr char const* nft_program = "/usr/sbin/nft";
// Where firewalld keeps the permanent services of the administrator (and ours).
constexpr char const* services_folder = "/etc/firewalld/services";
// firewall-cmd's exit statuses (firewalld's error codes) that tell a kind of failure.
constexpr int not_running_status = 252;
constexpr int not_authorized_status = 253;
// PANIC_MODE: firewalld refuses every runtime change while its panic mode is on.
constexpr int panic_mode_status = 15;
// Longer names are refused by nothing in firewalld, but a service file name should stay short.
constexpr std::size_t longest_service_name = 64;

// "Hostwarden my-world game" -> "hostwarden-my-world-game". The name becomes a firewalld object and a file name in
// /etc/firewalld/services: anything beyond [a-z0-9-] is refused rather than passed on.
std::expected<std::string, std::string> service_of(std::string const& rule_name)
{
    auto service = rule_object_name(rule_name);
    if (!service || service->empty() || service->size() > longest_service_name || service->front() == '-' || service->back() == '-')
        return std::unexpected(fmt::format("the rule name {} cannot name a firewalld service", rule_name));
    return *service;
}

// A line without its indentation; a line of blanks is empty.
std::string trim_front(std::string const& line)
{
    auto const start = line.find_first_not_of(" \t");
    return start == std::string::npos ? std::string {} : line.substr(start);
}

std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> found;
    std::istringstream in { std::string { text } };
    for (std::string word; in >> word;)
        found.push_back(word);
    return found;
}

// One zone or policy of `firewall-cmd --list-all-zones` (or `--list-all-policies`): a line with its name (and
// "(default, active)" marks) at the margin, then indented "key: values" lines.
struct Listed {
    std::string name;
    std::vector<std::string> lines;
};

std::vector<Listed> parse_listing(std::string const& text)
{
    std::vector<Listed> found;
    std::istringstream lines { text };
    for (std::string line; std::getline(lines, line);) {
        if (line.empty())
            continue;
        if (line.front() != ' ' && line.front() != '\t') {
            found.push_back(Listed { line.substr(0, line.find(' ')), {} });
            continue;
        }
        if (!found.empty())
            found.back().lines.push_back(line);
    }
    return found;
}

std::vector<std::string> holding(std::vector<Listed> const& listed, std::string const& service)
{
    std::vector<std::string> zones;
    for (auto const& zone : listed)
        for (auto const& line : zone.lines) {
            auto const trimmed = trim_front(line);
            if (!trimmed.starts_with("services:"))
                continue;
            auto const names = words(std::string_view { trimmed }.substr(9));
            if (std::ranges::find(names, service) != names.end())
                zones.push_back(zone.name);
        }
    return zones;
}

// The values of one "key: values" line of a zone in a listing ("ports: 8211/tcp 9999/udp" -> both).
std::vector<std::string> zone_values(std::vector<Listed> const& zones, std::string const& zone, std::string_view key)
{
    auto const found = std::ranges::find(zones, zone, &Listed::name);
    if (found == zones.end())
        return {};
    for (auto const& line : found->lines)
        if (auto const trimmed = trim_front(line); trimmed.starts_with(key) && trimmed.size() > key.size() && trimmed[key.size()] == ':')
            return words(std::string_view { trimmed }.substr(key.size() + 1));
    return {};
}

// firewall-cmd's own reason: its "Error: ..." line (the client's Python may log lines before it).
std::string failure_reason(ProgramRun const& run)
{
    if (run.exit_code == not_authorized_status)
        return "firewalld does not let this user read or change the firewall";
    if (run.exit_code == not_running_status)
        return "firewalld is not running";
    std::string first;
    for (auto const* text : { &run.err, &run.out }) {
        std::istringstream lines { *text };
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("Error: "))
                return line.substr(7);
            if (first.empty() && !line.empty())
                first = line;
        }
    }
    return first.empty() ? fmt::format("firewall-cmd exited with status {}", run.exit_code) : first;
}

// Why firewall-cmd did not do what it was asked: its exit status where it ran, and the reason as a clause.
struct Refusal {
    std::optional<int> status;
    std::string reason;
};

std::string sudo_cmd(std::string const& args) { return fmt::format("sudo firewall-cmd -q {}", args); }

class FirewalldFirewall final : public FirewallComponent {
public:
    FirewalldFirewall(std::vector<std::string> prefix, LanArrival lan)
        : m_prefix(std::move(prefix))
        , m_lan(std::move(lan))
    {
    }

    // Any trace counts, so that removing finds a rule that an interrupted change left in one configuration only;
    // the status then meets the missing half in the rule set (a service not in the runtime zone is dropped there).
    std::expected<bool, std::string> rule_exists(std::string const& name) override
    {
        auto const service = service_of(name);
        if (!service)
            return std::unexpected(service.error());
        for (bool permanent : { false, true }) {
            auto zones = zones_holding(*service, permanent);
            if (!zones)
                return std::unexpected(std::move(zones).error());
            if (!zones->empty())
                return true;
        }
        return defined(*service, true);
    }

    // The runtime half first: its ports are found through the permanent service, which goes last.
    std::expected<void, std::string> remove_rule(std::string const& name) override
    {
        auto const service = service_of(name);
        if (!service)
            return std::unexpected(service.error());
        auto runtime = zones_holding(*service, false);
        if (!runtime)
            return std::unexpected(std::move(runtime).error());
        for (auto const& zone : *runtime)
            if (auto removed = change({ fmt::format("--zone={}", zone), fmt::format("--remove-service={}", *service) }); !removed)
                return removed;
        auto ports = runtime_ports_of(*service);
        if (!ports)
            return std::unexpected(std::move(ports).error());
        for (auto const& [zone, port] : *ports)
            if (auto removed = change({ fmt::format("--zone={}", zone), fmt::format("--remove-port={}", port) }); !removed)
                return removed;
        // The runtime may still know the service's bare definition: unused, it goes at firewalld's next reload.
        return clear_permanent(*service);
    }

    // The service goes into the permanent configuration and its port into the runtime zone, each by a call of its
    // own: the runtime learns a new service only at a reload, and firewalld's reload flushes every iptables table
    // of the host (the administrator's rules, fail2ban's, docker's) besides its own.
    std::expected<void, std::string> add_rule(FirewallRule const& rule) override
    {
        auto const service = service_of(rule.name);
        if (!service)
            return std::unexpected(service.error());
        if (auto cleared = clear_permanent(*service); !cleared)
            return cleared;
        auto zones = lan_zones();
        if (!zones)
            return std::unexpected(std::move(zones).error());
        auto const service_arg = fmt::format("--service={}", *service);
        auto const port = fmt::format("{}/udp", rule.port);
        std::vector<std::vector<std::string>> changes {
            { "--permanent", fmt::format("--new-service={}", *service) },
            { "--permanent", service_arg, fmt::format("--set-short={}", rule.name) },
            { "--permanent", service_arg, fmt::format("--set-description=Opened by Hostwarden: UDP {} ({}).", rule.port, rule.name) },
            { "--permanent", service_arg, fmt::format("--add-port={}", port) },
        };
        for (auto const& zone : *zones)
            changes.push_back({ "--permanent", fmt::format("--zone={}", zone.zone), fmt::format("--add-service={}", *service) });
        for (auto const& args : changes)
            if (auto changed = change(args); !changed)
                return changed;
        for (auto const& zone : *zones) {
            // In panic mode the runtime half waits: nothing could pass anyway, the status names panic mode as what
            // drops the datagrams, and once it is off the status finds the port closed until apply runs again.
            auto opened = change_run({ fmt::format("--zone={}", zone.zone), fmt::format("--add-port={}", port) });
            if (!opened && opened.error().status == panic_mode_status) {
                ward::rt::log::info("hostwarden_lib::netcfg", "firewalld's panic mode is on: the runtime half of a rule waits for the next apply",
                                    { { "service", *service } });
                return {};
            }
            if (!opened)
                return std::unexpected(std::move(opened).error().reason);
        }
        return {};
    }

    // Hand-run openings in another table carry the rule's name, as on plain nftables.
    std::expected<void, std::string> remove_openings(std::string const& name) override { return nft_firewall(m_prefix)->remove_openings(name); }

    // firewalld's table is one of the rule set's: its zone's reject answers for firewalld, other tables for
    // themselves.
    // firewalld's table `firewalld_policy_drop` drops everything in panic mode (and for a moment while it starts or
    // reloads): no service of ours passes it, so panic mode is said as such.
    std::expected<PortVerdict, std::string> inbound(std::uint16_t port) override
    {
        auto verdict = ruleset_verdict(m_prefix, m_lan, port);
        if (!verdict || verdict->kind != PortVerdict::Kind::Dropped)
            return verdict;
        if (verdict->where.starts_with("inet firewalld_policy_drop "))
            if (auto panic = fw({ "--query-panic" }); panic && panic->starts_with("yes"))
                verdict->unopenable = "firewalld's panic mode is on and drops every datagram, and no rule can open a port until the administrator turns it off";
        if (verdict->where.starts_with("inet firewalld ")) {
            if (auto const bound = dropping_bindings(verdict->dropped_at); !bound.empty())
                verdict->because = fmt::format("{}, whose services do not let these datagrams in", fmt::join(bound, " and "));
            if (auto const named = dropping_rich_rules(verdict->dropped_at); !named.empty())
                // The conclusion first: a failure's text is cut for the window, and the rules may be long.
                verdict->unopenable = fmt::format("the administrator's own firewalld rich {} must go before the ports can open: {} before any service "
                                                  "and {} these datagrams away ({})",
                                                  named.size() == 1 ? "rule" : "rules", named.size() == 1 ? "it comes" : "they come",
                                                  named.size() == 1 ? "turns" : "turn", fmt::join(named, "; "));
        }
        return verdict;
    }

    // The zone as the program would choose it where it can read firewalld's configuration; otherwise the shell
    // asks for the LAN interface's zone when the command runs.
    std::string add_remedy(std::span<FirewallRule const> rules) const override
    {
        std::vector<std::string> names;
        std::vector<std::string> lines;
        auto const zones = lan_zones();
        std::vector<std::string> zone_words;
        if (zones)
            for (auto const& zone : *zones)
                zone_words.push_back(zone.zone);
        else
            zone_words.push_back("\"$z\"");
        std::string prelude;
        if (!zones)
            prelude = m_lan.interface.empty()
                ? "z=$(sudo firewall-cmd --get-default-zone) && "
                : fmt::format("z=$(sudo firewall-cmd --get-zone-of-interface={} 2>/dev/null || sudo firewall-cmd --get-default-zone) && ",
                              shell_quote(m_lan.interface));
        for (auto const& rule : rules) {
            names.push_back(rule.name);
            auto const service = service_of(rule.name);
            if (!service)
                continue;
            std::vector<std::string> steps { sudo_cmd(fmt::format("--permanent --new-service={}", *service)),
                                             sudo_cmd(fmt::format("--permanent --service={} --set-short={}", *service, shell_quote(rule.name))),
                                             sudo_cmd(fmt::format("--permanent --service={} --add-port={}/udp", *service, rule.port)) };
            for (auto const& zone : zone_words) {
                steps.push_back(sudo_cmd(fmt::format("--permanent --zone={} --add-service={}", zone, *service)));
                steps.push_back(sudo_cmd(fmt::format("--zone={} --add-port={}/udp", zone, rule.port)));
            }
            lines.push_back(fmt::format("{}", fmt::join(steps, " && ")));
        }
        return fmt::format("{}; {}{}", remove_remedy(names), prelude, fmt::join(lines, " && "));
    }

    // As remove_rule does it, never a reload: the runtime service and port entries first, the port entries found
    // through the permanent service, which goes last.
    std::string remove_remedy(std::span<std::string const> names) const override
    {
        std::vector<std::string> lines;
        for (auto const& name : names)
            if (auto const service = service_of(name))
                lines.push_back(fmt::format(
                    "for z in $(sudo firewall-cmd --get-zones); do {} 2>/dev/null; done; for p in $(sudo firewall-cmd --permanent --service={} --get-ports "
                    "2>/dev/null); do for z in $(sudo firewall-cmd --permanent --get-zones); do {} && ! {} && {}; done; done",
                    sudo_cmd(fmt::format("--zone=\"$z\" --remove-service={}", *service)), *service,
                    sudo_cmd(fmt::format("--permanent --zone=\"$z\" --query-service={}", *service)),
                    sudo_cmd("--permanent --zone=\"$z\" --query-port=\"$p\""), sudo_cmd("--zone=\"$z\" --remove-port=\"$p\"")));
        return fmt::format("{}; {}", fmt::join(lines, "; "), permanent_removal(names));
    }

    // A reject in firewalld's own table is answered by firewalld's service; another table's by an accept there.
    std::string open_remedy(std::string const& chain, std::span<FirewallRule const> rules) const override
    {
        if (chain.starts_with("inet firewalld "))
            return add_remedy(rules);
        return nft_firewall(m_prefix)->open_remedy(chain, rules);
    }

private:
    // The services of those names out of every permanent zone and deleted, firewalld's backup of each file too.
    static std::string permanent_removal(std::span<std::string const> names)
    {
        std::vector<std::string> lines;
        for (auto const& name : names) {
            auto const service = service_of(name);
            if (!service)
                continue;
            lines.push_back(fmt::format("for z in $(sudo firewall-cmd --permanent --get-zones); do {} 2>/dev/null; done; {} 2>/dev/null; sudo rm -f {}",
                                        sudo_cmd(fmt::format("--permanent --zone=\"$z\" --remove-service={}", *service)),
                                        sudo_cmd(fmt::format("--permanent --delete-service={}", *service)),
                                        (std::filesystem::path { services_folder } / fmt::format("{}.xml.old", *service)).string()));
        }
        return fmt::format("{}", fmt::join(lines, "; "));
    }

    std::expected<std::string, std::string> fw(std::vector<std::string> const& args) const
    {
        auto out = fw_run(args);
        if (!out)
            return std::unexpected(std::move(out).error().reason);
        return std::move(*out);
    }

    std::expected<std::string, Refusal> fw_run(std::vector<std::string> const& args) const
    {
        auto const key = fmt::format("{}", fmt::join(args, "\n"));
        if (auto cached = m_listings.find(key); cached != m_listings.end())
            return cached->second;
        auto argv = m_prefix;
        argv.push_back(firewall_cmd_program);
        argv.insert(argv.end(), args.begin(), args.end());
        auto run = run_program(argv);
        if (!run)
            return std::unexpected(Refusal { std::nullopt, run.error().message });
        if (run->exit_code != 0)
            return std::unexpected(Refusal { run->exit_code, failure_reason(*run) });
        m_listings.emplace(key, run->out);
        return run->out;
    }

    std::expected<void, std::string> change(std::vector<std::string> const& args)
    {
        auto done = change_run(args);
        if (!done)
            return std::unexpected(std::move(done).error().reason);
        return {};
    }

    // A change invalidates every listing read before it.
    std::expected<void, Refusal> change_run(std::vector<std::string> const& args)
    {
        m_listings.clear();
        auto done = fw_run(args);
        m_listings.clear();
        if (!done)
            return std::unexpected(std::move(done).error());
        return {};
    }

    std::expected<std::vector<std::string>, std::string> zones_holding(std::string const& service, bool permanent) const
    {
        auto listed = permanent ? fw({ "--permanent", "--list-all-zones" }) : fw({ "--list-all-zones" });
        if (!listed)
            return std::unexpected(std::move(listed).error());
        return holding(parse_listing(*listed), service);
    }

    std::expected<bool, std::string> defined(std::string const& service, bool permanent) const
    {
        auto listed = permanent ? fw({ "--permanent", "--get-services" }) : fw({ "--get-services" });
        if (!listed)
            return std::unexpected(std::move(listed).error());
        auto const names = words(*listed);
        return std::ranges::find(names, service) != names.end();
    }

    std::expected<void, std::string> clear_permanent(std::string const& service)
    {
        auto zones = zones_holding(service, true);
        if (!zones)
            return std::unexpected(std::move(zones).error());
        for (auto const& zone : *zones)
            if (auto removed = change({ "--permanent", fmt::format("--zone={}", zone), fmt::format("--remove-service={}", service) }); !removed)
                return removed;
        auto is_defined = defined(service, true);
        if (!is_defined)
            return std::unexpected(std::move(is_defined).error());
        if (!*is_defined)
            return {};
        if (auto deleted = change({ "--permanent", fmt::format("--delete-service={}", service) }); !deleted)
            return deleted;
        // firewalld keeps a deleted service's file as "<name>.xml.old"; it never loads it, and it is ours.
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path { services_folder } / fmt::format("{}.xml.old", service), ignored);
        return {};
    }

    // The runtime port entries that stand for a service of ours: each of its ports in each zone that holds it
    // permanently, unless that zone's permanent configuration lists the port itself (the administrator's entry).
    std::expected<std::vector<std::pair<std::string, std::string>>, std::string> runtime_ports_of(std::string const& service) const
    {
        std::vector<std::pair<std::string, std::string>> found;
        auto is_defined = defined(service, true);
        if (!is_defined)
            return std::unexpected(std::move(is_defined).error());
        if (!*is_defined)
            return found;
        auto ports = fw({ "--permanent", fmt::format("--service={}", service), "--get-ports" });
        auto runtime = fw({ "--list-all-zones" });
        auto permanent = fw({ "--permanent", "--list-all-zones" });
        for (auto const* read : { &ports, &runtime, &permanent })
            if (!*read)
                return std::unexpected(read->error());
        auto const runtime_zones = parse_listing(*runtime), permanent_zones = parse_listing(*permanent);
        for (auto const& zone : holding(permanent_zones, service)) {
            auto const now = zone_values(runtime_zones, zone, "ports"), kept = zone_values(permanent_zones, zone, "ports");
            for (auto const& port : words(*ports))
                if (std::ranges::find(now, port) != now.end() && std::ranges::find(kept, port) == kept.end())
                    found.emplace_back(zone, port);
        }
        return found;
    }

    // A zone that takes datagrams from the LAN, and the source binding by which it does ("192.168.77.20",
    // "ipset:banned"); none for the LAN interface's zone or the default zone.
    struct LanZone {
        std::string zone;
        std::string source;
    };

    // Every zone that takes datagrams from the LAN: a zone bound to a source that may hold a LAN address (an address
    // or block, an ipset's entries; one that cannot be read may), then the LAN interface's zone (else the default
    // zone) unless one source binding holds the whole LAN. firewalld judges a datagram by its source's zone first.
    std::expected<std::vector<LanZone>, std::string> lan_zones() const
    {
        auto listed = fw({ "--list-all-zones" });
        if (!listed)
            return std::unexpected(std::move(listed).error());
        auto const zones = parse_listing(*listed);
        auto values = [](Listed const& zone, std::string_view key) {
            for (auto const& line : zone.lines)
                if (auto const trimmed = trim_front(line); trimmed.starts_with(key))
                    return words(std::string_view { trimmed }.substr(key.size()));
            return std::vector<std::string> {};
        };
        std::vector<LanZone> found;
        bool whole_lan = false;
        if (m_lan.network)
            for (auto const& zone : zones)
                for (auto const& source : values(zone, "sources:")) {
                    auto const reach = source_reach(source);
                    if (reach == Reach::None)
                        continue;
                    whole_lan = whole_lan || reach == Reach::WholeLan;
                    if (std::ranges::none_of(found, [&](LanZone const& each) { return each.zone == zone.name; }))
                        found.push_back(LanZone { zone.name, source });
                }
        if (whole_lan)
            return found;
        auto const add = [&](std::string zone) {
            if (std::ranges::none_of(found, [&](LanZone const& each) { return each.zone == zone; }))
                found.push_back(LanZone { std::move(zone), {} });
        };
        if (!m_lan.interface.empty())
            for (auto const& zone : zones)
                if (auto const bound = values(zone, "interfaces:"); std::ranges::find(bound, m_lan.interface) != bound.end()) {
                    add(zone.name);
                    return found;
                }
        auto zone = fw({ "--get-default-zone" });
        if (!zone)
            return std::unexpected(std::move(zone).error());
        auto const named = words(*zone);
        if (named.empty())
            return std::unexpected(std::string { "firewalld named no default zone" });
        add(named.front());
        return found;
    }

    enum class Reach { None, Some, WholeLan };

    // How much of the LAN a zone's source holds: an address or block by itself, an ipset by its runtime entries; a
    // source that cannot be read (a MAC address, an ipset of another type) may hold some.
    Reach source_reach(std::string const& source) const
    {
        if (source.starts_with("ipset:")) {
            auto entries = fw({ fmt::format("--ipset={}", source.substr(6)), "--get-entries" });
            if (!entries)
                return Reach::Some;
            auto reach = Reach::None;
            for (auto const& entry : words(*entries)) {
                auto const one = address_reach(entry);
                if (one == Reach::WholeLan)
                    return one;
                if (one == Reach::Some)
                    reach = one;
            }
            return reach;
        }
        return address_reach(source);
    }

    Reach address_reach(std::string const& source) const
    {
        if (!address_block(source)) {
            // An IPv6 source never holds an IPv4 datagram's; a MAC address, or anything else, may.
            bool const mac = source.size() == 17 && std::ranges::count(source, ':') == 5;
            return !mac && source.find(':') != std::string::npos ? Reach::None : Reach::Some;
        }
        if (holds_lan(source))
            return Reach::WholeLan;
        return overlaps_lan(source) ? Reach::Some : Reach::None;
    }

    // The source bindings whose zones drop the datagrams ("192.168.77.20 is bound to the zone block"), where every
    // drop is a zone's own (its chain filter_IN_<zone>, whose end rejects or drops what no service lets in) and that
    // zone is bound to a LAN source. None otherwise.
    std::vector<std::string> dropping_bindings(std::vector<DropSite> const& sites) const
    {
        constexpr std::string_view prefix = "inet firewalld filter_IN_";
        auto const zones = lan_zones();
        if (!zones || sites.empty())
            return {};
        std::vector<std::string> named;
        for (auto const& site : sites) {
            if (!site.chain.starts_with(prefix))
                return {};
            auto const zone = site.chain.substr(prefix.size());
            auto const bound = std::ranges::find(*zones, zone, &LanZone::zone);
            if (bound == zones->end() || bound->source.empty())
                return {};
            auto text = fmt::format("{} is bound to the zone {}", bound->source, zone);
            if (std::ranges::find(named, text) == named.end())
                named.push_back(std::move(text));
        }
        return named;
    }

    // The rich rules that drop the datagrams, as firewalld lists them ("rule family="ipv4" source address="…" reject
    // in the zone public"), where every drop is in a zone's chains for rich rules (filter_IN_<zone>_pre, _deny,
    // _post): a service of ours goes into that zone's _allow chain, after them. None where any drop is elsewhere (the
    // zone's own reject of what no service lets in) or no such rule of that zone could be the one.
    // NB: firewalld's nft rules carry no trace of the rich rule they came from: the zone's rules that drop or reject
    // and whose source may hold a LAN address are named.
    std::vector<std::string> dropping_rich_rules(std::vector<DropSite> const& sites) const
    {
        constexpr std::string_view prefix = "inet firewalld filter_IN_";
        std::vector<std::string> zones;
        for (auto const& site : sites) {
            if (!site.handle || !site.chain.starts_with(prefix))
                return {};
            auto const rest = std::string_view { site.chain }.substr(prefix.size());
            auto const cut = rest.rfind('_');
            if (cut == std::string_view::npos || cut == 0)
                return {};
            if (auto const part = rest.substr(cut + 1); part != "pre" && part != "deny" && part != "post")
                return {};
            if (std::string zone { rest.substr(0, cut) }; std::ranges::find(zones, zone) == zones.end())
                zones.push_back(std::move(zone));
        }
        std::vector<std::string> named;
        for (auto const& zone : zones) {
            auto listed = fw({ fmt::format("--zone={}", zone), "--list-rich-rules" });
            if (!listed)
                return {};
            std::size_t const before = named.size();
            std::istringstream lines { *listed };
            for (std::string line; std::getline(lines, line);)
                if (rich_rule_may_drop_the_lan(line))
                    named.push_back(fmt::format("{} in the zone {}", line, zone));
            if (named.size() == before)
                return {};
        }
        return named;
    }

    // A rich rule whose action drops or rejects, for IPv4, from a source that may hold a LAN address.
    bool rich_rule_may_drop_the_lan(std::string const& rule) const
    {
        auto const parts = words(rule);
        if (std::ranges::find(parts, "drop") == parts.end() && std::ranges::find(parts, "reject") == parts.end())
            return false;
        if (std::ranges::find(parts, "family=\"ipv6\"") != parts.end())
            return false;
        auto const source = std::ranges::find(parts, "source");
        if (source == parts.end() || std::next(source) == parts.end() || !std::next(source)->starts_with("address=\"") || !m_lan.network)
            return true;
        auto address = std::next(source)->substr(9);
        if (!address.empty() && address.back() == '"')
            address.pop_back();
        return overlaps_lan(address);
    }

    // Whether a source ("192.168.77.0/24", "192.168.77.20") and the LAN share an address; one that cannot be read
    // may.
    bool overlaps_lan(std::string const& source) const
    {
        auto const block = address_block(source);
        if (!block)
            return true;
        auto const shorter = std::min(block->second, m_lan.prefix_length);
        auto const mask = shorter == 0 ? 0U : ~std::uint32_t { 0 } << (32 - shorter);
        return (block->first & mask) == (*m_lan.network & mask);
    }

    // Whether a zone's source ("192.168.77.0/24", "192.168.77.20") holds every address of the LAN.
    bool holds_lan(std::string const& source) const
    {
        auto const block = address_block(source);
        if (!block || block->second > m_lan.prefix_length)
            return false;
        auto const mask = block->second == 0 ? 0U : ~std::uint32_t { 0 } << (32 - block->second);
        return (block->first & mask) == (*m_lan.network & mask);
    }

    // "192.168.77.0/24" -> its address (host byte order) and prefix length; an address alone is a /32.
    static std::optional<std::pair<std::uint32_t, unsigned>> address_block(std::string const& source)
    {
        auto const slash = source.find('/');
        in_addr address {};
        if (::inet_pton(AF_INET, source.substr(0, slash).c_str(), &address) != 1)
            return std::nullopt;
        unsigned length = 32;
        if (slash != std::string::npos) {
            auto const text = source.substr(slash + 1);
            if (std::from_chars(text.data(), text.data() + text.size(), length).ec != std::errc {} || length > 32)
                return std::nullopt;
        }
        return std::pair { ntohl(address.s_addr), length };
    }

    std::vector<std::string> m_prefix;
    LanArrival m_lan;
    mutable std::map<std::string, std::string> m_listings;
};

} // namespace firewalld_detail

using namespace firewalld_detail;

bool firewalld_running(std::vector<std::string> const& prefix)
{
    if (!std::filesystem::exists(firewall_cmd_program))
        return false;
    auto argv = prefix;
    argv.insert(argv.end(), { firewall_cmd_program, "--state" });
    auto run = run_program(argv);
    // Refusing to tell this user is an answer too: a daemon that is not there cannot refuse.
    return run && (run->exit_code == 0 || run->exit_code == not_authorized_status);
}

std::unique_ptr<FirewallComponent> firewalld_firewall(std::vector<std::string> prefix, LanArrival lan)
{
    return std::make_unique<FirewalldFirewall>(std::move(prefix), std::move(lan));
}

} // namespace hostwarden::netcfg
