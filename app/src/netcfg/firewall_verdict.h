#pragma once
// What the host's whole nftables rule set does to a new UDP datagram from another LAN machine to one of this
// machine's ports: every base chain on the input hook (families ip and inet, in priority order) walks it, and a
// drop in any of them ends it, whatever an earlier chain accepted. Plain logic over `nft -j list ruleset`.
// NB: a rule whose condition this reading does not know (addresses, marks, interfaces other than lo, xt matches)
// is taken as not matching: a datagram from an unknown peer is assumed to meet none of them.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace hostwarden::netcfg {

/// The base chain that drops the datagram, as "<family> <table> <chain>" (e.g. "inet filter input"), or nothing
/// when every input chain lets it through. A listing far from nft's schema may throw nlohmann::json's errors.
/// `skipped` names tables ("<family> <table>") another reading answers for, e.g. those ufw manages.
std::optional<std::string> input_chain_dropping(nlohmann::json const& ruleset, std::uint16_t port, std::vector<std::string> const& skipped = {});

} // namespace hostwarden::netcfg
