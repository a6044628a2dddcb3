// Parse then render gives the input back byte for byte, for every input that parses: generated settings files
// and mutations of them (bytes flipped, inserted, removed).

#include <gtest/gtest.h>
#include <random>
#include <ward/core/ini/doc.h>
#include <ward/rt/log.h>

using namespace ward::core::ini;

namespace {

std::string pick(std::mt19937& rng, std::initializer_list<std::string_view> choices)
{
    std::uniform_int_distribution<std::size_t> d(0, choices.size() - 1);
    return std::string(*(choices.begin() + d(rng)));
}

std::string generated_file(std::mt19937& rng)
{
    std::string text = pick(rng, { "", "[/Script/Pal.PalGameWorldSettings]\r\n", "; c\n[/Script/Pal.PalGameWorldSettings]\n", "\n" });
    text += pick(rng, { "OptionSettings=(", " OptionSettings = (", "optionsettings=(" });
    std::uniform_int_distribution<int> count(0, 12);
    int n = count(rng);
    for (int i = 0; i < n; ++i) {
        if (i)
            text += ',';
        text += pick(rng, { "", " ", "\t" });
        text += pick(rng, { "Difficulty", "ExpRate", "ServerName", "bIsPvP", "CrossplayPlatforms", "A_1" });
        text += pick(rng, { "=", " = ", "= " });
        text += pick(rng, { "None", "1.000000", "10", "True", "\"My, server\"", "(Steam,Xbox,(PS5))", "", "\"\"", "-3" });
        text += pick(rng, { "", " " });
    }
    text += pick(rng, { ")", ") ; note" });
    text += pick(rng, { "", "\n", "\r\n" });
    text += pick(rng, { "", "[Other]\nX=1\n" });
    return text;
}

// The shape the dedicated server ships and rewrites: a section header and one long OptionSettings line.
constexpr std::string_view shipped_file =
    "; This configuration file is a sample of the default server settings.\r\n"
    "; Changes to this file will NOT be reflected on the server.\r\n"
    "; To change the server settings, modify Pal/Saved/Config/LinuxServer/PalWorldSettings.ini.\r\n"
    "[/Script/Pal.PalGameWorldSettings]\r\n"
    "OptionSettings=(Difficulty=None,RandomizerType=None,RandomizerSeed=\"\",DayTimeSpeedRate=1.000000,NightTimeSpeedRate=1.000000,"
    "ExpRate=1.000000,PalCaptureRate=1.000000,PalSpawnNumRate=1.000000,bEnablePlayerToPlayerDamage=False,bEnableFriendlyFire=False,"
    "DeathPenalty=All,GuildPlayerMaxNum=20,BaseCampWorkerMaxNum=15,ServerPlayerMaxNum=32,ServerName=\"Default Palworld Server\","
    "ServerDescription=\"\",AdminPassword=\"\",ServerPassword=\"\",PublicPort=8211,PublicIP=\"\",RCONEnabled=False,RCONPort=25575,"
    "Region=\"\",bUseAuth=True,BanListURL=\"https://api.palworldgame.com/api/banlist.txt\",RESTAPIEnabled=False,RESTAPIPort=8212,"
    "bShowPlayerList=False,AllowConnectPlatform=Steam,CrossplayPlatforms=(Steam,Xbox,PS5,Mac),bIsUseBackupSaveData=True,"
    "LogFormatType=Text,SupplyDropSpan=180,EnablePredatorBossPal=True,MaxBuildingLimitNum=0,ServerReplicatePawnCullDistance=15000.000000)\r\n";

} // namespace

TEST(IniRoundTrip, the_shipped_file_parses_and_renders_unchanged)
{
    auto doc = parse_settings_ini(shipped_file);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(render_ini_document(*doc), shipped_file);
    EXPECT_EQ(doc->entries.size(), 36u);
    EXPECT_EQ(ini_get_str(*doc, "BanListURL"), "https://api.palworldgame.com/api/banlist.txt");
    EXPECT_EQ(parse_ini_value(ini_doc_lookup(*doc, "ServerReplicatePawnCullDistance")->value), IniValue::of_float(15000.0));
    ASSERT_TRUE(set_ini_value(*doc, "RESTAPIEnabled", IniValue::of_bool(true)));
    std::string expected(shipped_file);
    expected.replace(expected.find("RESTAPIEnabled=False"), 20, "RESTAPIEnabled=True");
    EXPECT_EQ(render_ini_document(*doc), expected) << "one changed value changes only its own text";
}

TEST(IniRoundTrip, every_parsable_input_renders_back_unchanged)
{
    ward::rt::log::set_min_level(ward::rt::log::Level::Error); // The mutations trigger many expected warnings.
    std::mt19937 rng(20260101);
    std::string_view const alphabet = "=(),\" \t\r\nAOa1.;";
    int parsed_mutants = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = round % 5 == 0 ? std::string(shipped_file) : generated_file(rng);
        auto doc = parse_settings_ini(text);
        ASSERT_TRUE(doc) << text << "\n" << doc.error().text();
        ASSERT_EQ(render_ini_document(*doc), text);

        std::uniform_int_distribution<int> edits(1, 4);
        for (int e = edits(rng); e > 0 && !text.empty(); --e) {
            std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
            std::uniform_int_distribution<std::size_t> ch(0, alphabet.size() - 1);
            switch (rng() % 3) {
            case 0:
                text[at(rng)] = alphabet[ch(rng)];
                break;
            case 1:
                text.insert(text.begin() + static_cast<std::ptrdiff_t>(at(rng)), alphabet[ch(rng)]);
                break;
            default:
                text.erase(at(rng), 1);
            }
        }
        if (auto mutant = parse_settings_ini(text)) {
            ++parsed_mutants;
            ASSERT_EQ(render_ini_document(*mutant), text);
        }
    }
    ward::rt::log::set_min_level(ward::rt::log::Level::Info);
    EXPECT_GT(parsed_mutants, 100);
}
