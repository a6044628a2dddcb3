/*
 * Checks adding, removing and looking up an instance's two firewall rules against an in-memory
 * table in place of a real firewall. Each test seeds `TableDouble` with rules and scripted
 * failures, calls `firewall_apply`, `remove_firewall_rules` or `firewall_presence`, then inspects
 * the table, the log of lookups or the error text. The double renders its remedies as short ADD,
 * DEL and OPEN strings, so the expected commands reveal which rules were handed over and in what
 * order. What one call leaves in a table is seen by the next call on it, which two tests use
 * deliberately.
 */
#include "netcfg/firewall_rules.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>

namespace hostwarden::netcfg::firewall_rules_tests {
namespace {

using types::FirewallStatus;

/// A rule table in memory: name to port, with failures scripted per operation and rule name.
class TableDouble final : public FirewallComponent {
public:
    // A multimap because one name may hold several rules, as the first test seeds with two for the
    // game.
    std::multimap<std::string, std::uint16_t> rules;
    std::set<std::string> unreadable; // rule_exists fails for these names.
    std::set<std::string> refused;    // add_rule and remove_rule fail for these names.
    // Names passed to `rule_exists`, in call order, including lookups that fail.
    std::vector<std::string> asked;

    // Logs before it can fail, so the length of `asked` shows how far a caller got even when the
    // last lookup returned an error.
    std::expected<bool, std::string> rule_exists(std::string const& name) override
    {
        asked.push_back(name);
        if (unreadable.contains(name))
            return std::unexpected(std::string { "Error: cache initialization failed: Operation not permitted" });
        return rules.contains(name);
    }
    std::expected<void, std::string> remove_rule(std::string const& name) override
    {
        if (refused.contains(name))
            return std::unexpected(std::string { "Error: Could not process rule: Operation not permitted" });
        // Erases every rule under the name, whatever its port, and succeeds when there is none.
        rules.erase(name);
        return {};
    }
    std::expected<void, std::string> add_rule(FirewallRule const& rule) override
    {
        if (refused.contains(rule.name))
            return std::unexpected(std::string { "Error: Could not process rule: Operation not permitted" });
        // Never replaces: adding a name twice leaves two entries. A caller that skipped the
        // removal would therefore show up as a surplus rule.
        rules.emplace(rule.name, rule.port);
        return {};
    }
    std::string add_remedy(std::span<FirewallRule const> rules) const override
    {
        std::vector<std::string> shown;
        for (auto const& rule : rules)
            shown.push_back(fmt::format("{} {}", rule.name, rule.port));
        return fmt::format("ADD {}", fmt::join(shown, ", "));
    }
    std::string remove_remedy(std::span<std::string const> names) const override { return fmt::format("DEL {}", fmt::join(names, ", ")); }
    // Ignores `refused`, so clearing openings succeeds even in tests where changes to the rules
    // are refused.
    std::expected<void, std::string> remove_openings(std::string const& name) override
    {
        openings.erase(name);
        return {};
    }
    // An unreadable rule set wins over everything else, so setting that flag hides whatever
    // `dropping` holds.
    std::expected<PortVerdict, std::string> inbound(std::uint16_t port) override
    {
        if (ruleset_unreadable)
            return std::unexpected(std::string { "Error: cache initialization failed: Operation not permitted" });
        // A port in `dropping` counts as dropped until some opening for the same port number
        // exists; the opening's name plays no part.
        if (dropping.contains(port) && !std::ranges::any_of(openings, [&](auto const& opening) { return opening.second == port; }))
            return PortVerdict { PortVerdict::Kind::Dropped, "inet filter input", {} };
        return PortVerdict {};
    }
    std::string unread_caveat() const override { return "The rule set could not be read."; }
    std::string open_remedy(std::string const& chain, std::span<FirewallRule const> rules) const override
    {
        std::vector<std::string> shown;
        for (auto const& rule : rules)
            shown.push_back(fmt::format("{} {}", rule.name, rule.port));
        return fmt::format("OPEN {} IN {}", fmt::join(shown, ", "), chain);
    }
    std::set<std::uint16_t> dropping;                 // Ports another table's input chain drops.
    // Separate from `unreadable`: this one fails the verdict on a port, while that one fails
    // looking up a rule by name.
    bool ruleset_unreadable { false };
    std::multimap<std::string, std::uint16_t> openings; // Accepts a hand-run command put into that chain.
};

// The instance used throughout. Its rest port 8212 appears in no expected rule or command, so a
// rule opened for it would fail the whole-table comparison in the first test.
ward::core::InstanceSpec world()
{
    ward::core::InstanceSpec spec;
    spec.slug = "my-world";
    spec.ports = { .game = 8211, .query = 27015, .rest = 8212 };
    return spec;
}

// Written out in full and not built from the slug, so a change in how rule names are formed fails
// here.
std::string const game = "Hostwarden my-world game";
std::string const query = "Hostwarden my-world query";

TEST(FirewallRules, apply_leaves_exactly_one_rule_per_port_replacing_ours_of_another_port)
{
    TableDouble table;
    // Two stale game rules on other ports must both go, while the foreign rule stays although it
    // uses the game's own port: ownership goes by name, not by port.
    table.rules = { { game, 9999 }, { game, 9998 }, { "Someone else", 8211 } };
    ASSERT_TRUE(firewall_apply(table, world()));
    // The second call runs on the first one's result and must change nothing, since the double
    // would keep duplicates.
    ASSERT_TRUE(firewall_apply(table, world()));
    std::multimap<std::string, std::uint16_t> const expected { { game, 8211 }, { query, 27015 }, { "Someone else", 8211 } };
    EXPECT_EQ(table.rules, expected);
}

TEST(FirewallRules, a_refused_game_rule_is_named_the_query_rule_left_untried_and_the_command_adds_both)
{
    TableDouble table;
    // The lookup fails as well, but the expected sentence quotes the refused add. Not being able
    // to read the table does not stop the attempt to add.
    table.unreadable = { game, query };
    table.refused = { game };
    auto const applied = firewall_apply(table, world());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().sentence, "could not add firewall rule Hostwarden my-world game (Error: Could not process rule: Operation not permitted).");
    // The command lists both rules, because stopping at the game rule leaves the query rule
    // missing too.
    EXPECT_EQ(applied.error().command, "ADD Hostwarden my-world game 8211, Hostwarden my-world query 27015");
    EXPECT_FALSE(table.rules.contains(query));
    EXPECT_EQ(table.asked, std::vector<std::string> { game }) << "the query rule is not tried";
}

TEST(FirewallRules, a_refused_add_behind_a_dropping_chain_offers_the_command_that_opens_it_too_or_says_it_may_not_be_enough)
{
    TableDouble table;
    table.refused = { game };
    // Just the game port is dropped, yet the opening command expected below covers both rules. The
    // two parts are joined with `&&`, so a shell runs the second when the first succeeds.
    table.dropping = { 8211 };
    auto const applied = firewall_apply(table, world());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().command,
              "ADD Hostwarden my-world game 8211, Hostwarden my-world query 27015 && OPEN Hostwarden my-world game 8211, Hostwarden my-world query 27015 IN "
              "inet filter input");

    // Same table, with 8211 still in `dropping`. Now the verdict itself fails, so the sentence
    // gains the caveat and the command shrinks to the ADD part.
    table.ruleset_unreadable = true;
    auto const unread = firewall_apply(table, world());
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().sentence,
              "could not add firewall rule Hostwarden my-world game (Error: Could not process rule: Operation not permitted). The rule set could not be read.");
    EXPECT_EQ(unread.error().command, "ADD Hostwarden my-world game 8211, Hostwarden my-world query 27015");
}

TEST(FirewallRules, removal_fails_with_the_delete_command_for_every_rule_that_may_still_be_open)
{
    // `failure` is the whole error text, or empty for success; `query_left` says whether the query
    // rule survives the call.
    struct Case {
        std::string_view what;
        std::set<std::string> unreadable;
        std::set<std::string> refused;
        std::optional<std::string> failure;
        bool query_left;
    };
    // Rules go in the order game, query, and the first failure stops the work. A failure at the
    // game rule leaves both, so DEL names both; a failure at the query rule comes after the game
    // rule is gone, so DEL names the query rule alone.
    std::vector<Case> const cases {
        { "both go", {}, {}, std::nullopt, false },
        { "the table cannot be read", { game }, {}, "could not remove firewall rule Hostwarden my-world game (Error: cache initialization failed: "
                                                    "Operation not permitted). Run this in a terminal: DEL Hostwarden my-world game, Hostwarden my-world query", true },
        { "the query rule cannot be read", { query }, {}, "could not remove firewall rule Hostwarden my-world query (Error: cache initialization "
                                                         "failed: Operation not permitted). Run this in a terminal: DEL Hostwarden my-world query", true },
        { "the game delete is refused", {}, { game }, "could not remove firewall rule Hostwarden my-world game (Error: Could not process rule: "
                                                      "Operation not permitted). Run this in a terminal: DEL Hostwarden my-world game, Hostwarden my-world query", true },
    };
    for (auto const& c : cases) {
        TableDouble table;
        table.rules = { { game, 8211 }, { query, 27015 } };
        table.unreadable = c.unreadable;
        table.refused = c.refused;
        auto const removed = remove_firewall_rules(table, world());
        // The error text is wrapped in an optional so that both branches share a type and success
        // compares equal to an empty `failure`.
        EXPECT_EQ(removed ? std::nullopt : std::optional { removed.error().text() }, c.failure) << c.what;
        EXPECT_EQ(table.rules.contains(query), c.query_left) << c.what;
    }
    TableDouble empty;
    EXPECT_TRUE(remove_firewall_rules(empty, world())) << "nothing to remove is done";
}

TEST(FirewallRules, presence_is_allowed_only_with_both_rules_and_unknown_once_the_table_cannot_be_read)
{
    struct Case {
        std::string_view what;
        std::multimap<std::string, std::uint16_t> rules;
        std::set<std::string> unreadable;
        FirewallStatus status;
        std::size_t asked;
    };
    // Lookups are by name, so a game rule on port 1 still counts as present. A missing game rule
    // does not end the search: the query rule is asked as well, because an unreadable answer there
    // turns Missing into Unknown. An unreadable game rule settles it after one lookup.
    std::vector<Case> const cases {
        { "none", {}, {}, FirewallStatus::Missing, 2 },
        { "both, one on another port", { { game, 1 }, { query, 27015 } }, {}, FirewallStatus::Allowed, 2 },
        { "only the query rule", { { query, 27015 } }, {}, FirewallStatus::Missing, 2 },
        { "only the game rule", { { game, 8211 } }, {}, FirewallStatus::Missing, 2 },
        { "unreadable at the game rule", { { game, 8211 }, { query, 27015 } }, { game }, FirewallStatus::Unknown, 1 },
        { "game absent, then unreadable", {}, { query }, FirewallStatus::Unknown, 2 },
    };
    for (auto const& c : cases) {
        // A new table for each case, since `asked` would otherwise carry the count over from the
        // case before.
        TableDouble table;
        table.rules = c.rules;
        table.unreadable = c.unreadable;
        EXPECT_EQ(firewall_presence(table, world()).status, c.status) << c.what;
        EXPECT_EQ(table.asked.size(), c.asked) << c.what;
    }
}

} // namespace
} // namespace hostwarden::netcfg::firewall_rules_tests
