#pragma once
// nft's JSON names an iptables-nft rule's xt matches without what they test (`{"xt": {"type": "match", "name":
// "conntrack"}}`), so a walk of ufw's chains, docker's or fail2ban's would leave each of them undecided. The same
// rules as iptables-nft-save prints them carry their options (`-m conntrack --ctstate RELATED,ESTABLISHED`): those
// read here become the native conditions they test, which the walk decides as it decides nft's own:
//   conntrack and state (--ctstate, --state), addrtype (--dst-type), multiport (--dports, --sports),
//   iprange (--src-range, --dst-range), udp and tcp (--dport, --sport), icmp (any), comment (no condition).
// Any other match, or another option of these, stays undecided. Rules are paired by table, chain and position,
// each xt match with the next module of its name; a chain that does not list the same number of rules in both is
// left as it is.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace hostwarden::netcfg {

/// Rewrites, in `listing` (`nft -j list ruleset`), the xt matches of the ip family's rules that `iptables_save`
/// (the output of `iptables-nft-save`) gives options for.
void decide_xt_matches(nlohmann::json& listing, std::string_view iptables_save);

/// Whether the listing holds an xt match in a rule of the ip family: only then is iptables-nft-save asked.
bool has_ip_xt_matches(nlohmann::json const& listing);

} // namespace hostwarden::netcfg
