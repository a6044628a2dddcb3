#include <gtest/gtest.h>
#include <hostwarden/context/app_context.h>
#include <hostwarden/context/serve.h>

using namespace hostwarden::context;

// The table the build generated from the front end: its hash sources must match the bytes it serves, or the
// policy would block the page.
TEST(EmbeddedAssets, every_script_hash_matches_the_served_bytes)
{
    auto const& table = embedded_assets();
    std::size_t scripts = 0;
    for (auto const& asset : table.entries) {
        if (!asset.path.ends_with(".js"))
            continue;
        ++scripts;
        auto bytes = decompress(asset.stored);
        ASSERT_TRUE(bytes) << asset.path;
        auto source = sha256_source(*bytes);
        auto const& globals = table.global_script_hashes;
        EXPECT_NE(std::find(globals.begin(), globals.end(), source), globals.end()) << asset.path;
    }
    EXPECT_EQ(scripts, table.global_script_hashes.size());
}

TEST(EmbeddedAssets, the_inline_theme_script_hash_matches_the_served_boot_page)
{
    auto const& table = embedded_assets();
    auto served = serve_path(table, "/", build_app_context(table)->release_policy);
    ASSERT_TRUE(served && served->policy);
    auto const& page = served->body;
    auto open = page.find("<script>");
    if (open == std::string::npos)
        GTEST_SKIP() << "the front end was not built into this program";
    open += 8;
    auto close = page.find("</script>", open);
    auto source = sha256_source(std::string_view { page }.substr(open, close - open));
    EXPECT_NE(served->policy->find(source), std::string::npos);
    EXPECT_NE(page.find("Starting Hostwarden\xE2\x80\xA6"), std::string::npos);

    // One character more in the script and its hash no longer matches anything.
    auto altered = sha256_source(std::string_view { page }.substr(open, close - open + 1));
    EXPECT_EQ(served->policy->find(altered), std::string::npos);
}

TEST(EmbeddedAssets, the_icon_is_stored_once_for_its_two_paths)
{
    auto const& table = embedded_assets();
    auto const* icon = table.find("/hostwarden-icon.png");
    if (!icon)
        GTEST_SKIP() << "the front end was not built into this program";
    auto found = std::find_if(table.entries.begin(), table.entries.end(), [](Asset const& asset) {
        return asset.path.starts_with("/assets/hostwarden-icon-") && asset.path.ends_with(".png");
    });
    ASSERT_NE(found, table.entries.end());
    EXPECT_EQ(found->stored.data(), icon->stored.data());
}
