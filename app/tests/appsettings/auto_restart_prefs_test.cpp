#include <gtest/gtest.h>
#include <hostwarden/appsettings/auto_restart_prefs.h>

using namespace hostwarden::appsettings;

TEST(ParseInstanceKeys, each_readable_id_takes_its_saved_auto_restart_or_the_default_on)
{
    std::string const saved_off = "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b";
    std::string const saved_on = "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7c";
    std::string const never_saved = "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7d";
    AppSettings settings;
    InstancePrefs off;
    off.auto_restart = false;
    off.notify_crash = false; // Other preferences play no part.
    settings.instances[saved_off] = off;
    settings.instances[saved_on] = InstancePrefs {};

    std::vector<RegisteredInstance> const instances = {
        { never_saved, "Alpha" },
        { "not an id", "Broken" },
        { saved_off, "Beta" },
        { saved_on, "Gamma" },
    };
    auto prefs = parse_instance_keys(instances, settings);
    ASSERT_EQ(prefs.size(), 3u) << "the unreadable id is left out";
    EXPECT_EQ(prefs[0].first.text(), never_saved);
    EXPECT_TRUE(prefs[0].second) << "no preferences saved: auto-restart on";
    EXPECT_EQ(prefs[1].first.text(), saved_off);
    EXPECT_FALSE(prefs[1].second);
    EXPECT_EQ(prefs[2].first.text(), saved_on);
    EXPECT_TRUE(prefs[2].second);

    EXPECT_TRUE(parse_instance_keys({}, settings).empty());
}
