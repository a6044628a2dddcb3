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

} // namespace

TEST(IniRoundTrip, every_parsable_input_renders_back_unchanged)
{
    ward::rt::log::set_min_level(ward::rt::log::Level::Error); // The mutations trigger many expected warnings.
    std::mt19937 rng(20260101);
    std::string_view const alphabet = "=(),\" \t\r\nAOa1.;";
    int parsed_mutants = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = generated_file(rng);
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
