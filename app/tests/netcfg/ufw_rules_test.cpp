// ufw's rule list read from `ufw status numbered` as ufw 0.36 prints it, and what its first matching rules do to a
// datagram from the LAN (192.168.77.20 to 192.168.77.10 on lan0).

#include "netcfg/platform/ufw_rules.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace hostwarden::netcfg::ufw_rules_tests {
namespace {

LanArrival const lan { "lan0", 0xc0a8'4d0a, 0xc0a8'4d00, 24 };

// Lines as ufw printed them (the trailing blanks of its columns kept), numbered in the order given.
std::string listing(std::vector<std::string> const& lines)
{
    std::string text = "Status: active\n\n     To                         Action      From\n     --                         ------      ----\n";
    unsigned number = 1;
    for (auto const& line : lines)
        text += fmt::format("[{:2}] {}\n", number++, line);
    return text;
}

PortVerdict verdict(std::vector<std::string> const& lines, std::uint16_t port)
{
    return ufw_verdict(parse_ufw_numbered(listing(lines)), port, lan, false);
}

std::string const allow_all_lan_ports = "21000:21020/udp            ALLOW IN    Anywhere                  ";

TEST(UfwRules, every_rule_form_ufw_prints_is_read_and_the_first_match_decides_for_each_source)
{
    using Kind = PortVerdict::Kind;
    struct Case {
        std::string_view what;
        std::vector<std::string> lines;
        std::uint16_t port;
        Kind kind;
        std::string where;
    };
    std::vector<Case> const cases {
        { "a deny of the LAN by source", { "Anywhere                   DENY IN     192.168.77.0/24           ", allow_all_lan_ports }, 21000, Kind::Dropped,
          "ufw rule 1 (Anywhere DENY IN 192.168.77.0/24)" },
        { "a deny on the LAN's interface", { "21000/udp on lan0          DENY IN     Anywhere                  ", allow_all_lan_ports }, 21000, Kind::Dropped,
          "ufw rule 1 (21000/udp on lan0 DENY IN Anywhere)" },
        { "a deny on another interface", { "21000/udp on wan0          DENY IN     Anywhere                  ", allow_all_lan_ports }, 21000, Kind::Allowed, "" },
        { "a deny to this address", { "192.168.77.10 21001/udp    DENY IN     Anywhere                  ", allow_all_lan_ports }, 21001, Kind::Dropped,
          "ufw rule 1 (192.168.77.10 21001/udp DENY IN Anywhere)" },
        { "a deny to another address", { "192.168.77.11 21001/udp    DENY IN     Anywhere                  ", allow_all_lan_ports }, 21001, Kind::Allowed, "" },
        { "a reject by source port", { "21002/udp                  REJECT IN   10.0.0.0/8 53/udp         ", allow_all_lan_ports }, 21002, Kind::Unknown,
          "ufw rule 1 (21002/udp REJECT IN 10.0.0.0/8 53/udp) has a condition on the source port that this program cannot decide" },
        { "an allow of the LAN only", { "21003:21010/udp            ALLOW IN    192.168.77.0/24           " }, 21005, Kind::AllowedFrom, "" },
        { "a limit", { "21011/udp                  LIMIT IN    Anywhere                  " }, 21011, Kind::Unknown,
          "ufw rule 1 (21011/udp LIMIT IN Anywhere) lets the port in on a rate this program does not follow" },
        { "a deny of another network by protocol", { "Anywhere                   DENY IN     192.168.99.0/24/udp       ", allow_all_lan_ports }, 21000,
          Kind::AllowedFrom, "" },
        { "a TCP deny of the LAN", { "Anywhere                   DENY IN     192.168.77.0/24/tcp       ", allow_all_lan_ports }, 21000, Kind::Allowed, "" },
        { "an allow to this address on a wildcard interface", { "192.168.77.10 on lan+      ALLOW IN    Anywhere                  " }, 21000,
          Kind::Allowed, "" },
        { "a logged deny of both protocols", { "21012                      DENY IN     Anywhere                   (log)", allow_all_lan_ports }, 21012,
          Kind::Dropped, "ufw rule 1 (21012 DENY IN Anywhere)" },
        { "outbound, routed and TCP rules leave the default policy",
          { "21013/udp                  ALLOW OUT   Anywhere                   (out)", "Anywhere on wan0           ALLOW FWD   Anywhere on lan0          ",
            "21013/tcp                  ALLOW IN    Anywhere                  " },
          21013, Kind::Dropped, "ufw's default incoming policy" },
        { "a list of ports with a comment", { "80,443,21014/udp           ALLOW IN    Anywhere                   # admin x" }, 21014, Kind::Allowed, "" },
        { "IPv6 rules never see the datagram",
          { "21000/udp (v6) on lan0     DENY IN     Anywhere (v6)             ", "21000/udp                  DENY IN     2001:db8::/32             ",
            allow_all_lan_ports },
          21000, Kind::Allowed, "" },
        { "an application profile", { "OpenSSH                    ALLOW IN    Anywhere                  ", allow_all_lan_ports }, 21000, Kind::Unknown,
          "ufw rule 1 (OpenSSH ALLOW IN Anywhere) is a rule this program cannot read" },
        { "an application profile after the decision", { allow_all_lan_ports, "OpenSSH                    ALLOW IN    Anywhere                  " }, 21000,
          Kind::Allowed, "" },
    };
    for (auto const& c : cases) {
        auto const seen = verdict(c.lines, c.port);
        EXPECT_EQ(seen.kind, c.kind) << c.what << ": " << seen.where;
        if (c.kind != Kind::AllowedFrom) {
            EXPECT_EQ(seen.where, c.where) << c.what;
        }
    }
    EXPECT_EQ(verdict({ "21003:21010/udp            ALLOW IN    192.168.77.0/24           " }, 21005).sources, std::vector<std::string> { "192.168.77.0/24" });
}

TEST(UfwRules, only_the_rule_ufw_takes_for_ours_counts_as_the_same_tuple)
{
    struct Case {
        std::string line;
        bool same;
    };
    std::vector<Case> const cases {
        { "21000/udp                  ALLOW IN    Anywhere                  ", true },
        { "21000/udp                  LIMIT IN    Anywhere                  ", true },
        { "21000/udp                  DENY IN     Anywhere                   # not ours", true },
        { "21000/udp (v6)             ALLOW IN    Anywhere (v6)             ", true },
        { "21000/udp on lan0          ALLOW IN    Anywhere                  ", false },
        { "21000                      ALLOW IN    Anywhere                  ", false },
        { "192.168.77.10 21000/udp    ALLOW IN    Anywhere                  ", false },
        { "21000/udp                  ALLOW IN    192.168.77.0/24           ", false },
        { "21000:21001/udp            ALLOW IN    Anywhere                  ", false },
        { "21000/udp                  ALLOW OUT   Anywhere                   (out)", false },
    };
    for (auto const& c : cases) {
        auto const rules = parse_ufw_numbered(listing({ c.line }));
        ASSERT_EQ(rules.size(), 1U) << c.line;
        EXPECT_EQ(same_ufw_tuple(rules.front(), 21000), c.same) << c.line;
    }
}

} // namespace
} // namespace hostwarden::netcfg::ufw_rules_tests
