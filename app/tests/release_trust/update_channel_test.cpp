// The start-up's check of the update channel: the channel's manifest address must be one the origin client would
// fetch and a release key must be there, or the warning says what is missing and why.

#include <gtest/gtest.h>
#include <hostwarden/release_trust/update_origin.h>

using namespace hostwarden::release_trust;

TEST(UpdateChannel, only_an_absolute_https_manifest_address_with_a_release_key_passes)
{
    auto const key = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkK";
    struct Case {
        std::string origin;
        Channel channel;
        std::string refusal; // Empty: accepted; otherwise the start of the refusal.
    };
    Case const cases[] = {
        { "https://updates.hostwarden.invalid", Channel::Stable, "" },
        { "HTTPS://updates.hostwarden.invalid:8443/releases", Channel::Beta, "" },
        { "http://updates.hostwarden.invalid", Channel::Stable,
          "the stable channel's manifest address \"http://updates.hostwarden.invalid/stable/latest.json\" is not an https address" },
        { "ftp://updates.hostwarden.invalid", Channel::Beta, "the beta channel's manifest address \"ftp://updates.hostwarden.invalid/beta/latest.json\" is not an https address" },
        { "", Channel::Stable, "the stable channel's manifest address \"/stable/latest.json\" is not a usable URL: " },
        { "updates.hostwarden.invalid", Channel::Stable, "the stable channel's manifest address \"updates.hostwarden.invalid/stable/latest.json\" is not a usable URL: " },
        { "https://updates.hostwarden.invalid:99999", Channel::Stable, "the stable channel's manifest address \"https://updates.hostwarden.invalid:99999/stable/latest.json\" is not a usable URL: " },
    };
    for (auto const& c : cases) {
        auto checked = check_update_channel(c.origin, key, c.channel);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << c.origin << ": " << checked.error().message;
            continue;
        }
        ASSERT_FALSE(checked) << c.origin;
        EXPECT_TRUE(checked.error().message.starts_with(c.refusal)) << checked.error().message;
    }
}

TEST(UpdateChannel, a_missing_or_empty_release_key_is_refused_as_well)
{
    for (std::string_view pubkey : { "", "  \n" }) {
        auto checked = check_update_channel("https://updates.hostwarden.invalid", pubkey, Channel::Beta);
        ASSERT_FALSE(checked) << '"' << pubkey << '"';
        EXPECT_EQ(checked.error().message, "the updater has no release public key, so no release of the beta channel could be verified");
    }
}
