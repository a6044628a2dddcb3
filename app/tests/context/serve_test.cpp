#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <hostwarden/context/app_context.h>
#include <hostwarden/context/serve.h>

using namespace hostwarden::context;

namespace {

std::vector<unsigned char> compress(std::string_view text)
{
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<unsigned char> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<std::uint8_t const*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// A small table shaped like the real one: a boot page with an inline script, a script, a style sheet, an icon
// stored under two paths, and a nested document.
struct Fixture {
    std::string page = "<!doctype html><script>boot()</script><script nonce=\"__HOSTWARDEN_SCRIPT_NONCE__\">x()</script>";
    std::string script = "console.log('main')";
    std::vector<unsigned char> page_bytes = compress(page);
    std::vector<unsigned char> script_bytes = compress(script);
    std::vector<unsigned char> css_bytes = compress("body{}");
    std::vector<unsigned char> icon_bytes = compress("\x89PNG icon");
    std::vector<unsigned char> docs_bytes = compress("<p>docs</p>");
    std::vector<Asset> entries {
        { "/assets/icon-1.png", icon_bytes },
        { "/assets/index-1.css", css_bytes },
        { "/assets/index-1.js", script_bytes },
        { "/docs/index.html", docs_bytes },
        { "/hostwarden-icon.png", icon_bytes },
        { "/index.html", page_bytes },
    };
    std::string script_hash = sha256_source(script);
    std::string inline_hash = sha256_source("boot()");
    std::vector<std::string_view> globals { script_hash };
    std::vector<std::string_view> page_sources { inline_hash };
    std::vector<AssetTable::DocumentHashes> documents { { "/index.html", page_sources } };
    AssetTable table { entries, globals, documents };
};

constexpr std::string_view policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'";

} // namespace

TEST(Serving, unknown_and_root_paths_answer_the_boot_page)
{
    Fixture fixture;
    struct Case {
        std::string_view request, asset;
    };
    Case const cases[] {
        { "/", "/index.html" },
        { "", "/index.html" },
        { "/index.html", "/index.html" },
        { "/index", "/index.html" },
        { "/no/such/view", "/index.html" },
        { "/docs", "/docs/index.html" },
        { "/docs/", "/docs/index.html" },
        { "/assets/index-1.js", "/assets/index-1.js" },
        { "/assets/INDEX-1.js", "/index.html" },
    };
    for (auto const& [request, asset] : cases) {
        auto served = serve_path(fixture.table, request, policy);
        ASSERT_TRUE(served) << request;
        EXPECT_EQ(served->asset_path, asset) << request;
    }
}

TEST(Serving, content_types_follow_the_asset_and_only_html_has_a_policy)
{
    Fixture fixture;
    struct Case {
        std::string_view request, type;
        bool policy;
    };
    Case const cases[] {
        { "/", "text/html", true },
        { "/assets/index-1.js", "text/javascript", false },
        { "/assets/index-1.css", "text/css", false },
        { "/hostwarden-icon.png", "image/png", false },
    };
    for (auto const& [request, type, has_policy] : cases) {
        auto served = serve_path(fixture.table, request, policy);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->content_type, type) << request;
        EXPECT_EQ(served->policy.has_value(), has_policy) << request;
    }
    EXPECT_EQ(content_type_for("/assets/font.woff2"), "font/woff2");
}

TEST(Serving, the_two_icon_paths_answer_identical_bytes)
{
    Fixture fixture;
    EXPECT_EQ(serve_path(fixture.table, "/hostwarden-icon.png", policy)->body, serve_path(fixture.table, "/assets/icon-1.png", policy)->body);
}

TEST(Serving, the_policy_carries_the_hash_sources_and_a_fresh_script_nonce)
{
    Fixture fixture;
    auto first = serve_path(fixture.table, "/", policy, { "ws://127.0.0.1:1234" });
    auto second = serve_path(fixture.table, "/", policy);
    ASSERT_TRUE(first && second);
    auto const& text = *first->policy;
    auto script_src = text.substr(text.find("script-src"), text.find(';', text.find("script-src")) - text.find("script-src"));
    EXPECT_NE(script_src.find(fixture.script_hash), std::string::npos);
    EXPECT_NE(script_src.find(fixture.inline_hash), std::string::npos);
    EXPECT_NE(script_src.find("'nonce-"), std::string::npos);
    EXPECT_EQ(first->body.find(script_nonce_placeholder), std::string::npos);
    EXPECT_NE(first->body, second->body) << "every answer gets its own nonce";
    // Styles keep 'unsafe-inline' working: no nonce or hash goes into style-src.
    EXPECT_NE(text.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
    EXPECT_NE(text.find("connect-src 'self' ws://127.0.0.1:1234"), std::string::npos);
}

TEST(Serving, documents_other_than_the_boot_page_carry_only_the_global_hashes)
{
    Fixture fixture;
    auto served = serve_path(fixture.table, "/docs/", policy);
    ASSERT_TRUE(served && served->policy);
    EXPECT_NE(served->policy->find(fixture.script_hash), std::string::npos);
    EXPECT_EQ(served->policy->find(fixture.inline_hash), std::string::npos);
}

TEST(Serving, a_table_without_a_boot_page_or_with_broken_bytes_fails)
{
    std::vector<unsigned char> broken { 1, 2, 3, 4 };
    std::vector<Asset> entries { { "/index.html", broken } };
    AssetTable broken_table { entries, {}, {} };
    EXPECT_FALSE(serve_path(broken_table, "/", policy));
    AssetTable empty {};
    EXPECT_FALSE(serve_path(empty, "/", policy));
}

TEST(Serving, extend_directive_appends_or_adds_the_directive)
{
    EXPECT_EQ(extend_directive("default-src 'self'; script-src 'self'", "script-src", { "'a'", "'b'" }), "default-src 'self'; script-src 'self' 'a' 'b'");
    EXPECT_EQ(extend_directive("default-src 'self'", "script-src", { "'a'" }), "default-src 'self'; script-src 'a'");
    EXPECT_EQ(extend_directive("script-src-elem 'self'", "script-src", { "'a'" }), "script-src-elem 'self'; script-src 'a'");
}
