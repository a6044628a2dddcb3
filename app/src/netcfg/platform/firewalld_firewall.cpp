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

// A listing as a reload would compare it: the runtime bindings of interfaces and sources (NetworkManager's among
// them) survive a reload and are left out, and so is `service`, which the caller is about to change.
std::string comparable(std::string const& text, std::string const& service)
{
    std::string out;
    for (auto const& zone : parse_listing(text)) {
        out += zone.name + "\n";
        for (auto const& line : zone.lines) {
            auto const trimmed = trim_front(line);
            if (trimmed.starts_with("interfaces:") || trimmed.starts_with("sources:"))
                continue;
            if (trimmed.starts_with("services:")) {
                auto names = words(std::string_view { trimmed }.substr(9));
                std::erase(names, service);
                out += fmt::format("services: {}\n", fmt::join(names, " "));
                continue;
            }
            out += trimmed + "\n";
        }
    }
    return out;
}

// The keys of a zone whose values firewall-cmd adds and removes one by one (`--add-port=5000/udp`); a runtime-only
// difference in them is put back after a reload.
struct ListKey {
    std::string_view listed; // "ports"
    std::string_view option; // "port"
};
constexpr std::array list_keys { ListKey { "services", "service" }, ListKey { "ports", "port" }, ListKey { "protocols", "protocol" },
                                 ListKey { "source-ports", "source-port" }, ListKey { "icmp-blocks", "icmp-block" } };

// What a reload would drop of the runtime configuration: the firewall-cmd arguments that put it back afterwards,
// and, for what they cannot put back (rich rules, forwards, targets, policies), the lines that would be lost.
struct RuntimeOnly {
    std::vector<std::vector<std::string>> restore;
    std::vector<std::string> lost;
};

std::vector<std::string> listed_values(Listed const& zone, std::string_view key, std::vector<std::string> const& ours)
{
    for (auto const& line : zone.lines) {
        auto const trimmed = trim_front(line);
        if (trimmed.starts_with(fmt::format("{}:", key))) {
            auto values = words(std::string_view { trimmed }.substr(key.size() + 1));
            std::erase_if(values, [&](std::string const& value) { return std::ranges::find(ours, value) != ours.end(); });
            return values;
        }
    }
    return {};
}

// The lines of a zone that are none of the one-by-one keys, as `comparable` reads them.
std::vector<std::string> other_lines(Listed const& zone)
{
    std::vector<std::string> out;
    for (auto const& line : zone.lines) {
        auto const trimmed = trim_front(line);
        if (trimmed.starts_with("interfaces:") || trimmed.starts_with("sources:"))
            continue;
        if (std::ranges::any_of(list_keys, [&](ListKey const& key) { return trimmed.starts_with(fmt::format("{}:", key.listed)); }))
            continue;
        out.push_back(trimmed);
    }
    return out;
}

RuntimeOnly runtime_only(std::string const& runtime_zones, std::string const& permanent_zones, std::string const& runtime_policies,
                         std::string const& permanent_policies, std::vector<std::string> const& ours)
{
    RuntimeOnly found;
    auto const runtime = parse_listing(runtime_zones), permanent = parse_listing(permanent_zones);
    for (auto const& zone : runtime) {
        auto const saved = std::ranges::find(permanent, zone.name, &Listed::name);
        if (saved == permanent.end()) {
            found.lost.push_back(fmt::format("the zone {}", zone.name));
            continue;
        }
        for (auto const& key : list_keys) {
            auto const now = listed_values(zone, key.listed, ours), kept = listed_values(*saved, key.listed, ours);
            for (auto const& value : now)
                if (std::ranges::find(kept, value) == kept.end())
                    found.restore.push_back({ fmt::format("--zone={}", zone.name), fmt::format("--add-{}={}", key.option, value) });
            for (auto const& value : kept)
                if (std::ranges::find(now, value) == now.end())
                    found.restore.push_back({ fmt::format("--zone={}", zone.name), fmt::format("--remove-{}={}", key.option, value) });
        }
        auto const now = other_lines(zone), kept = other_lines(*saved);
        for (auto const& line : now)
            if (std::ranges::find(kept, line) == kept.end())
                found.lost.push_back(fmt::format("{} in the zone {}", line, zone.name));
    }
    if (comparable(runtime_policies, {}) != comparable(permanent_policies, {}))
        found.lost.push_back("a change of a policy");
    return found;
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
        if (auto cleared = clear_permanent(*service); !cleared)
            return cleared;
        // The runtime still knows the service's definition until firewalld reloads.
        auto still = defined(*service, false);
        if (!still)
            return std::unexpected(std::move(still).error());
        if (!*still)
            return {};
        auto plan = runtime_plan({ *service });
        if (!plan)
            return std::unexpected(std::move(plan).error());
        if (!plan->lost.empty()) {
            // Nothing of ours is in effect any more: the bare definition goes at firewalld's next reload.
            ward::rt::log::info("hostwarden_lib::netcfg", "firewalld keeps a removed rule's unused service definition until its next reload, which would "
                                "now drop runtime changes that are not permanent", { { "service", *service } });
            return {};
        }
        return reload_keeping(*plan);
    }

    std::expected<void, std::string> add_rule(FirewallRule const& rule) override
    {
        auto const service = service_of(rule.name);
        if (!service)
            return std::unexpected(service.error());
        // The reload below makes the permanent configuration the runtime one: what someone changed at runtime only
        // is put back after it, and where that cannot be done, nothing is reloaded: that is theirs to decide.
        auto plan = runtime_plan({ *service });
        if (!plan)
            return std::unexpected(std::move(plan).error());
        if (!plan->lost.empty())
            // The caveat first: a failure's text is cut for the window, and the list of changes may be long.
            return std::unexpected(fmt::format("the command makes the rules permanent without a reload, and they take effect at firewalld's next reload: "
                                               "firewalld holds runtime changes that are not permanent and that the reload which puts this rule in "
                                               "place would drop ({})",
                                               fmt::join(plan->lost, "; ")));
        if (auto cleared = clear_permanent(*service); !cleared)
            return cleared;
        auto zone = lan_zone();
        if (!zone)
            return std::unexpected(std::move(zone).error());
        auto const service_arg = fmt::format("--service={}", *service);
        for (auto const& args : std::vector<std::vector<std::string>> {
                 { "--permanent", fmt::format("--new-service={}", *service) },
                 { "--permanent", service_arg, fmt::format("--set-short={}", rule.name) },
                 { "--permanent", service_arg, fmt::format("--set-description=Opened by Hostwarden: UDP {} ({}).", rule.port, rule.name) },
                 { "--permanent", service_arg, fmt::format("--add-port={}/udp", rule.port) },
                 { "--permanent", fmt::format("--zone={}", *zone), fmt::format("--add-service={}", *service) },
             })
            if (auto changed = change(args); !changed)
                return changed;
        return reload_keeping(*plan);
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
            if (auto const named = dropping_rich_rules(verdict->dropped_at); !named.empty())
                verdict->unopenable = fmt::format("the administrator's own firewalld rich {} ({}) {} before any service and turns these datagrams away, so "
                                                  "the administrator's rule must go before the ports can open",
                                                  named.size() == 1 ? "rule" : "rules", fmt::join(named, "; "), named.size() == 1 ? "comes" : "come");
        }
        return verdict;
    }

    // The zone as the program would choose it where it can read firewalld's configuration; otherwise the shell
    // asks for the LAN interface's zone when the command runs.
    std::string add_remedy(std::span<FirewallRule const> rules) const override
    {
        std::vector<std::string> names;
        std::vector<std::string> lines;
        auto const zone = lan_zone();
        std::string zone_word = zone ? *zone : std::string { "\"$z\"" };
        std::string prelude;
        if (!zone)
            prelude = m_lan.interface.empty()
                ? "z=$(sudo firewall-cmd --get-default-zone) && "
                : fmt::format("z=$(sudo firewall-cmd --get-zone-of-interface={} 2>/dev/null || sudo firewall-cmd --get-default-zone) && ",
                              shell_quote(m_lan.interface));
        for (auto const& rule : rules) {
            names.push_back(rule.name);
            auto const service = service_of(rule.name);
            if (!service)
                continue;
            lines.push_back(fmt::format("{} && {} && {} && {}", sudo_cmd(fmt::format("--permanent --new-service={}", *service)),
                                        sudo_cmd(fmt::format("--permanent --service={} --set-short={}", *service, shell_quote(rule.name))),
                                        sudo_cmd(fmt::format("--permanent --service={} --add-port={}/udp", *service, rule.port)),
                                        sudo_cmd(fmt::format("--permanent --zone={} --add-service={}", zone_word, *service))));
        }
        return fmt::format("{}; {}{}{}", permanent_removal(names), prelude, fmt::join(lines, " && "), reload_line(names));
    }

    std::string remove_remedy(std::span<std::string const> names) const override
    {
        // Out of the runtime zones first: where no reload follows, the ports close all the same.
        std::vector<std::string> lines;
        for (auto const& name : names)
            if (auto const service = service_of(name))
                lines.push_back(fmt::format("for z in $(sudo firewall-cmd --get-zones); do {} 2>/dev/null; done",
                                            sudo_cmd(fmt::format("--zone=\"$z\" --remove-service={}", *service))));
        return fmt::format("{}; {}{}", fmt::join(lines, "; "), permanent_removal(names), reload_line(names));
    }

    std::string unread_caveat() const override
    {
        return "This user cannot see firewalld's runtime-only changes: the command's reload drops any.";
    }

    // A reject in firewalld's own table is answered by firewalld's service; another table's by an accept there.
    std::string open_remedy(std::string const& chain, std::span<FirewallRule const> rules) const override
    {
        if (chain.starts_with("inet firewalld "))
            return add_remedy(rules);
        return nft_firewall(m_prefix)->open_remedy(chain, rules);
    }

private:
    // The services of those names out of every permanent zone and deleted, firewalld's backup of each file too; a
    // reload then ends them at runtime.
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
        auto const key = fmt::format("{}", fmt::join(args, "\n"));
        if (auto cached = m_listings.find(key); cached != m_listings.end())
            return cached->second;
        auto argv = m_prefix;
        argv.push_back(firewall_cmd_program);
        argv.insert(argv.end(), args.begin(), args.end());
        auto run = run_program(argv);
        if (!run)
            return std::unexpected(run.error().message);
        if (run->exit_code != 0)
            return std::unexpected(failure_reason(*run));
        m_listings.emplace(key, run->out);
        return run->out;
    }

    // A change invalidates every listing read before it.
    std::expected<void, std::string> change(std::vector<std::string> const& args)
    {
        m_listings.clear();
        auto done = fw(args);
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

    // What a reload would drop of the runtime configuration, `service` (ours, about to change) left out.
    std::expected<RuntimeOnly, std::string> runtime_plan(std::vector<std::string> const& services) const
    {
        std::array<std::string, 4> listed;
        std::size_t at = 0;
        for (auto const* what : { "--list-all-zones", "--list-all-policies" })
            for (bool permanent : { false, true }) {
                auto text = permanent ? fw({ "--permanent", what }) : fw({ what });
                if (!text)
                    return std::unexpected(std::move(text).error());
                listed[at++] = std::move(*text);
            }
        return runtime_only(listed[0], listed[1], listed[2], listed[3], services);
    }

    // A reload, then the runtime-only changes put back.
    std::expected<void, std::string> reload_keeping(RuntimeOnly const& plan)
    {
        if (auto reloaded = change({ "--reload" }); !reloaded)
            return reloaded;
        for (auto const& args : plan.restore)
            if (auto restored = change(args); !restored)
                return restored;
        return {};
    }

    // The remedy's reload as the program would do it: with the runtime-only changes put back after it, or none where
    // some could not be. Unreadable: a plain reload, and the caveat says so.
    std::string reload_line(std::span<std::string const> names) const
    {
        std::vector<std::string> services;
        for (auto const& name : names)
            if (auto service = service_of(name))
                services.push_back(std::move(*service));
        auto plan = runtime_plan(services);
        if (!plan)
            return fmt::format(" && {}", sudo_cmd("--reload"));
        if (!plan->lost.empty())
            return {};
        std::string line = fmt::format(" && {}", sudo_cmd("--reload"));
        for (auto const& args : plan->restore)
            line += fmt::format(" && {}", sudo_cmd(fmt::format("{}", fmt::join(args, " "))));
        return line;
    }

    // The zone that answers for a datagram from the LAN: the zone of a source binding that holds the whole LAN,
    // else that of the LAN interface, else the default zone.
    std::expected<std::string, std::string> lan_zone() const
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
        if (m_lan.network)
            for (auto const& zone : zones)
                for (auto const& source : values(zone, "sources:"))
                    if (holds_lan(source))
                        return zone.name;
        if (!m_lan.interface.empty())
            for (auto const& zone : zones)
                if (auto const bound = values(zone, "interfaces:"); std::ranges::find(bound, m_lan.interface) != bound.end())
                    return zone.name;
        auto zone = fw({ "--get-default-zone" });
        if (!zone)
            return std::unexpected(std::move(zone).error());
        auto const named = words(*zone);
        if (named.empty())
            return std::unexpected(std::string { "firewalld named no default zone" });
        return named.front();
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
