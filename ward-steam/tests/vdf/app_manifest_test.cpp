/*
 * Feeds short manifest texts to parse_app_manifest and hand-built manifests to
 * manifest_completeness. The parser turns named fields into optional numbers, and the completeness
 * check judges state flags, byte counters and target build together. A damaged build id is
 * tolerated, while other damaged numbers fail the whole parse.
 */
#include <gtest/gtest.h>
#include <ward/steam/vdf/app_manifest.h>

using namespace ward::steam;

TEST(AppManifest, reads_fields_with_any_key_case)
{
    // The block name and BUILDID differ in case from the usual spelling, and "+42" must read as
    // 42.
    auto manifest = parse_app_manifest(R"("appstate" { "appid" "2394010" "StateFlags" "4" "BUILDID" "+42"
        "BytesToDownload" "10" "BytesDownloaded" "10" "TargetBuildID" "42" })");
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->buildid, 42u);
    EXPECT_EQ(manifest->state_flags, 4u);
    EXPECT_EQ(manifest->target_buildid, 42u);
    EXPECT_EQ(manifest_completeness(*manifest), Completeness::Complete);
}

TEST(AppManifest, field_errors_and_tolerated_build_ids)
{
    auto bad_build = parse_app_manifest(R"("AppState" { "buildid" "abc" "StateFlags" "4" })");
    ASSERT_TRUE(bad_build.has_value());
    EXPECT_FALSE(bad_build->buildid.has_value());

    // A block in place of the build id is treated like bad text: the field stays empty and the
    // parse succeeds.
    auto block_build = parse_app_manifest(R"("AppState" { "buildid" { } })");
    ASSERT_TRUE(block_build.has_value());
    EXPECT_FALSE(block_build->buildid.has_value());

    auto bad_flags = parse_app_manifest(R"("AppState" { "StateFlags" "four" })");
    ASSERT_FALSE(bad_flags.has_value());
    EXPECT_EQ(bad_flags.error().text(), "parse error: the app manifest's \"StateFlags\" value \"four\" is not a number");

    auto block_flags = parse_app_manifest(R"("AppState" { "BytesStaged" { } })");
    ASSERT_FALSE(block_flags.has_value());
    EXPECT_EQ(block_flags.error().message, "the app manifest's \"BytesStaged\" value is a block, not a number");

    auto missing = parse_app_manifest(R"("Other" { })");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "ACF is missing its \"AppState\" block");

    // An "AppState" that holds text has no fields to read, so the result equals a default manifest
    // and is not an error.
    auto text_state = parse_app_manifest(R"("AppState" "x")");
    ASSERT_TRUE(text_state.has_value());
    EXPECT_EQ(*text_state, AppManifest {});
}

TEST(AppManifest, completeness_table)
{
    struct Case {
        AppManifest manifest;
        Completeness expected;
    };
    // Without state flags the answer is Undetermined, whatever the build. Flags of 4 alone are
    // complete, but 6, which is 4 plus another bit, is not. A byte counter must match its partner:
    // 5 of 5 passes, 4 of 5 fails, and a counter whose partner is absent fails too. A target build
    // must equal the installed one.
    Case const cases[] {
        { { .buildid = 1 }, Completeness::Undetermined },
        { { .state_flags = 6 }, Completeness::Incomplete },
        { { .state_flags = 4 }, Completeness::Complete },
        { { .state_flags = 4, .bytes_to_download = 5, .bytes_downloaded = 5 }, Completeness::Complete },
        { { .state_flags = 4, .bytes_downloaded = 5 }, Completeness::Incomplete },
        { { .state_flags = 4, .bytes_to_download = 5, .bytes_downloaded = 4 }, Completeness::Incomplete },
        { { .state_flags = 4, .bytes_to_stage = 5 }, Completeness::Incomplete },
        { { .buildid = 1, .state_flags = 4, .target_buildid = 2 }, Completeness::Incomplete },
        { { .buildid = 2, .state_flags = 4, .target_buildid = 2 }, Completeness::Complete },
    };
    for (auto const& c : cases)
        EXPECT_EQ(manifest_completeness(c.manifest), c.expected);
}
