#include <fmt/format.h>
#include <gtest/gtest.h>
#include <hostwarden/context/app_context.h>
#include <hostwarden/context/grants.h>

using namespace hostwarden::context;

TEST(AppContext, identity_window_and_policies)
{
    auto context = build_app_context(AssetTable {});
    ASSERT_TRUE(context);
    EXPECT_EQ(context->product_name, "Hostwarden");
    EXPECT_EQ(context->version, hostwarden::version_text);
    EXPECT_EQ(context->semver, (SemVer { hostwarden::version_major, hostwarden::version_minor, hostwarden::version_patch,
                                   std::string { hostwarden::version_pre_release }, "" }));
    EXPECT_EQ(context->identifier, "com.hostwarden.app");
    ASSERT_EQ(context->windows.size(), 1u);
    auto const* main = context->window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->title, "Hostwarden");
    EXPECT_EQ(std::pair(main->width, main->height), std::pair(1200, 760));
    EXPECT_EQ(std::pair(main->min_width, main->min_height), std::pair(1080, 680));
    EXPECT_FALSE(main->decorations);
    EXPECT_FALSE(main->maximized);
    EXPECT_EQ(main->background, (Rgba { 12, 16, 23, 255 }));
    EXPECT_FALSE(main->zoom_hotkeys);
    EXPECT_FALSE(main->private_browsing);
    EXPECT_NE(context->release_policy.find("script-src 'self'; style-src 'self' 'unsafe-inline';"), std::string::npos);
    EXPECT_EQ(context->release_policy.find("ws://localhost:1420"), std::string::npos);
    EXPECT_NE(context->development_policy.find("ws://localhost:1420"), std::string::npos);
    EXPECT_EQ(context->development_url, "http://127.0.0.1:1420/");
    EXPECT_TRUE(context->plugins["updater"]["endpoints"][0].get<std::string>().ends_with("/stable/latest.json"));
    EXPECT_EQ(context->window("other"), nullptr);
}

TEST(AppContext, the_built_in_updater_key_has_the_minisign_form)
{
    auto context = build_app_context(AssetTable {});
    ASSERT_TRUE(context);
    auto key = updater_pubkey(context->plugins);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 152u);
}

TEST(AppContext, updater_key_lookup)
{
    struct Case {
        char const* plugins;
        std::optional<std::string> key;
    };
    Case const cases[] {
        { R"({"updater":{"pubkey":"abc","endpoints":[]}})", "abc" },
        { R"({"updater":{"endpoints":[]}})", std::nullopt },
        { R"({"updater":{"pubkey":42}})", std::nullopt },
        { R"({"updater":{"pubkey":null}})", std::nullopt },
        { R"({"updater":"pubkey"})", std::nullopt },
        { R"({})", std::nullopt },
    };
    for (auto const& [plugins, key] : cases)
        EXPECT_EQ(updater_pubkey(nlohmann::json::parse(plugins)), key) << plugins;
}

TEST(AppContext, semantic_versions)
{
    EXPECT_EQ(SemVer::parse("1.2.3+build.5"), (SemVer { 1, 2, 3, "", "build.5" }));
    for (auto bad : { "1.2", "1.2.x", "01.2.3", "1.2.3-", "", "1..3" })
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(AppContext, the_window_icon_is_opaque_where_drawn_and_blue_in_the_middle)
{
    auto icon = draw_window_icon();
    auto at = [&](int x, int y) { return &icon[static_cast<std::size_t>((y * window_icon_size + x) * 4)]; };
    EXPECT_EQ(at(0, 0)[3], 0) << "rounded corner";
    EXPECT_EQ(at(16, 12)[2], 255);
    EXPECT_EQ(at(2, 16)[0], 12);
}

TEST(Grants, the_nine_granted_commands_pass_from_the_main_window_only)
{
    for (auto const& grant : allow_list) {
        EXPECT_EQ(check_grant(grant.command, "main", ContentKind::Local), std::nullopt) << grant.command;
        EXPECT_EQ(check_grant(grant.command, "other", ContentKind::Local), fmt::format("Command {} not allowed by ACL", grant.command));
        EXPECT_EQ(check_grant(grant.command, "main", ContentKind::Remote), fmt::format("Command {} not allowed by ACL", grant.command));
    }
}

TEST(Grants, other_shell_commands_are_refused_and_application_commands_pass)
{
    for (auto name : { "plugin:window|set_title", "plugin:dialog|message", "plugin:dialog|confirm", "plugin:event|emit", "plugin:window|close " })
        EXPECT_EQ(check_grant(name, "main", ContentKind::Local), fmt::format("Command {} not allowed by ACL", name));
    EXPECT_EQ(check_grant("app_version", "main", ContentKind::Local), std::nullopt);
    EXPECT_EQ(check_grant("app_version", "other", ContentKind::Remote), std::nullopt);
}
