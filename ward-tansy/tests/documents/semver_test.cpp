/*
 * Pins the order of versions and the strictness of the parser behind it. A table feeds pairs of
 * running and candidate versions to is_newer_version, where equal, older and unparsable candidates
 * all give false. The last test checks that parsing and printing a version loses nothing.
 */
#include <gtest/gtest.h>
#include <ward/tansy/semver.h>

using namespace ward::tansy;

TEST(IsNewerVersion, follows_semantic_version_precedence)
{
    // Build metadata takes part in the order here: with equal cores, build.10 is newer than
    // build.9 because 10 > 9 as numbers.
    struct Case {
        char const* running;
        char const* candidate;
        bool newer;
    } cases[] = {
        { "1.0.0", "1.0.0", false },
        { "1.0.0", "not a version", false },
        { "1.0.0", "", false },
        { "1.0.0-beta.21", "1.0.0", true },
        { "0.1.0-beta.21", "0.1.0-beta.22", true },
        { "0.1.0-beta.22", "0.1.0-beta.21", false },
        { "0.1.0-beta.9", "0.1.0-beta.10", true },      // numeric identifiers compare as numbers
        { "0.1.0-beta.10", "0.1.0-beta.x", true },      // numeric before alphanumeric
        { "0.1.0-beta", "0.1.0-beta.1", true },         // fewer identifiers first
        { "1.9.9", "1.10.0", true },
        { "1.2.3", "2.0.0-alpha", true },
        { "1.2.3", "1.2.3+build.1", true },             // no build metadata sorts first
        { "1.2.3+build.9", "1.2.3+build.10", true },
        { "1.2.3+build.10", "1.2.3+build.x", true },
        { "1.2.3+a", "1.2.3+a.b", true },
        { "1.2.3+b", "1.2.3+a", false },
        { "1.2.3", "01.2.4", false },                   // leading zero: not a version
        { "1.2.3", "1.2.4-01", false },
        { "1.2.3", "1.2", false },
        { "1.2.3", "v1.2.4", false },
        { "1.2.3", "1.2.4 ", false },
        { "1.2.3", "1.2.4-", false },
        { "1.2.3", "1.2.4+", false },
        { "1.2.3", "18446744073709551616.0.0", false }, // past 64 bits
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_newer_version(c.running, c.candidate), c.newer) << c.running << " -> " << c.candidate;
}

TEST(ParseSemver, gives_the_canonical_text)
{
    // The leading zero in build.05 must survive, since build identifiers may have one, while a
    // numeric pre-release identifier such as 01 is refused.
    auto version = parse_semver("1.2.3-beta.4+build.05");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->text(), "1.2.3-beta.4+build.05");
}
