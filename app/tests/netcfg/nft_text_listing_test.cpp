// nft's plain listing (`nft -a list ruleset`, nft 1.0.6) read for what its JSON garbles: a table's flags, and the
// rules that carry a comment with the handle they are deleted by.

#include "netcfg/platform/nft_text_listing.h"

#include <gtest/gtest.h>

namespace hostwarden::netcfg::nft_text_listing_tests {
namespace {

// As nft printed it, with a set's elements, an ingress chain's device and a rule without a comment.
constexpr std::string_view printed = "table inet quiet { # handle 1\n"
                                     "\tflags dormant\n"
                                     "\n"
                                     "\tset s { # handle 1\n"
                                     "\t\ttype ipv4_addr\n"
                                     "\t\telements = { 1.2.3.4, 5.6.7.8 } # handle 9\n"
                                     "\t}\n"
                                     "\n"
                                     "\tchain input { # handle 2\n"
                                     "\t\ttype filter hook input priority filter; policy drop;\n"
                                     "\t\tudp dport 8211 accept comment \"Hostwarden my-world game\" # handle 5\n"
                                     "\t\tudp dport { 8211, 27016 } drop # handle 4\n"
                                     "\t}\n"
                                     "}\n"
                                     "table netdev other { # handle 2\n"
                                     "\tchain in { # handle 1\n"
                                     "\t\ttype filter hook ingress device \"lo\" priority filter; policy accept;\n"
                                     "\t\tip saddr 10.0.0.1 drop comment \"dropped # handle 3 here\" # handle 7\n"
                                     "\t}\n"
                                     "}\n";

TEST(NftTextListing, reads_each_tables_flags_and_chains_and_every_rules_handle_and_comment)
{
    auto const listing = parse_nft_text(printed);
    ASSERT_EQ(listing.tables.size(), 2U);
    EXPECT_EQ(listing.tables[0].family, "inet");
    EXPECT_EQ(listing.tables[0].name, "quiet");
    EXPECT_EQ(listing.tables[0].flags, (std::vector<std::string> { "dormant" }));
    EXPECT_TRUE(listing.tables[0].dormant());
    EXPECT_EQ(listing.tables[0].chains, (std::vector<std::string> { "input" }));
    EXPECT_FALSE(listing.tables[1].dormant());
    EXPECT_EQ(listing.tables[1].chains, (std::vector<std::string> { "in" }));

    struct Rule {
        std::string table, chain;
        std::uint64_t handle;
        std::string comment;
        bool operator==(Rule const&) const = default;
    };
    std::vector<Rule> rules;
    for (auto const& rule : listing.rules)
        rules.push_back(Rule { rule.family + " " + rule.table, rule.chain, rule.handle, rule.comment });
    // A set's lines are no rules; a comment is what its quotes hold, a "# handle" inside it included.
    EXPECT_EQ(rules, (std::vector<Rule> { { "inet quiet", "input", 5, "Hostwarden my-world game" },
                                          { "inet quiet", "input", 4, "" },
                                          { "netdev other", "in", 7, "dropped # handle 3 here" } }));
}

} // namespace
} // namespace hostwarden::netcfg::nft_text_listing_tests
