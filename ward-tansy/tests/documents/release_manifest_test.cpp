/*
 * Checks how a release manifest is read and which installer is picked from it. Each JSON text goes
 * through parse_release_manifest first and installer_for works on the parsed result, so a manifest
 * without an installer must still parse. A second test covers refused texts and the optional
 * fields.
 */
#include <gtest/gtest.h>
#include <ward/tansy/release_manifest.h>

using namespace ward::tansy;

TEST(InstallerFor, takes_the_first_platform_key_with_both_fields)
{
    // An entry counts only with both url and signature: in the third case the tar key has no
    // signature, so "b" is taken.
    struct Case {
        char const* manifest;
        char const* url; // nullptr: none
    } cases[] = {
        { R"({"version":"1.0.0","platforms":{"linux-x86_64-tar":{"url":"a","signature":"s"},"linux-x86_64":{"url":"b","signature":"s"}}})", "a" },
        { R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"b","signature":"s"}}})", "b" },
        { R"({"version":"1.0.0","platforms":{"linux-x86_64-tar":{"url":"a"},"linux-x86_64":{"url":"b","signature":"s"}}})", "b" },
        { R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"w","signature":"s"}}})", nullptr },
        { R"({"version":"1.0.0","url":"top","signature":"s"})", "top" },
        { R"({"version":"1.0.0"})", nullptr },
    };
    for (auto const& c : cases) {
        auto manifest = parse_release_manifest(c.manifest);
        ASSERT_TRUE(manifest) << c.manifest;
        auto installer = installer_for(*manifest);
        // Presence is compared first, so the URL is read only when an installer was found.
        EXPECT_EQ(installer.has_value(), c.url != nullptr) << c.manifest;
        if (installer && c.url) {
            EXPECT_EQ(installer->url, c.url);
        }
    }
    EXPECT_EQ(no_platform_text(), "None of the fallback platforms `[\"linux-x86_64-tar\", \"linux-x86_64\"]` were found in the response `platforms` object");
}

TEST(ParseReleaseManifest, refuses_what_is_not_a_manifest)
{
    for (auto text : { "", "[]", R"({"version":1})", R"({"version":"one"})", R"({"version":"1.0.0","notes":3})", R"({"version":"1.0.0","platforms":[]})" })
        EXPECT_FALSE(parse_release_manifest(text)) << text;
    auto manifest = parse_release_manifest(R"({"version":"1.2.3","notes":"n","pub_date":"2026-01-01T00:00:00Z"})");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->notes, "n");
    EXPECT_EQ(manifest->pub_date, "2026-01-01T00:00:00Z");
}
