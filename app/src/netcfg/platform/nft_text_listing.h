#pragma once
// What nft's plain listing (`nft -a list ruleset`) says about tables and the rules that carry a comment.
// NB: nft 1.0.6's JSON prints a table's flags from freed memory: the value is another string of the listing, or the
// output stops in the middle of it (the JSON is then cut, with exit status 0). Its plain text prints them readably
// ("\tflags dormant" under the table's line), and a rule's comment and handle at the end of the rule's own line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hostwarden::netcfg {

/// One table: "inet quiet", its flags ("dormant") and the names of its chains.
struct NftTextTable {
    std::string family;
    std::string name;
    std::vector<std::string> flags;
    std::vector<std::string> chains;

    bool dormant() const;
};

/// A rule, the handle it is deleted by, and its comment (empty without one).
struct NftTextRule {
    std::string family;
    std::string table;
    std::string chain;
    std::uint64_t handle { 0 };
    std::string comment;
};

struct NftTextListing {
    std::vector<NftTextTable> tables;
    std::vector<NftTextRule> rules;
};

/// The listing read from `nft -a list ruleset` (or `list table`): lines it does not know are passed over.
NftTextListing parse_nft_text(std::string_view text);

} // namespace hostwarden::netcfg
