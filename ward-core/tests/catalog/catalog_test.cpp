#include <gtest/gtest.h>
#include <map>
#include <ward/core/catalog/catalog.h>

namespace ward::core::catalog {
namespace {

// One entry with every required field; `extra` is spliced in before the closing brace.
std::string entry_text(std::string_view value_type = R"("int")", std::string_view extra = "")
{
    return std::string { R"([{"key": "K", "value_type": )" } + std::string { value_type }
        + R"(, "default": "1", "category": "Other", "help": "", "verified": false, "since_buildid": 1)" + std::string { extra } + "}]";
}

TEST(CatalogReader, refuses_malformed_texts_with_the_readers_sentence)
{
    struct Case {
        std::string text;
        std::string error;
    };
    Case const cases[] = {
        { R"([{"key": "K", "key": "L", "value_type": "int", "default": "1", "category": "Other", "help": "", "verified": false, "since_buildid": 1}])",
          "duplicate field `key`" },
        { R"([{"key": "K", "value_type": "int", "default": "1", "category": "Other", "verified": false, "since_buildid": 1}])", "missing field `help`" },
        { entry_text(R"("integer")"), "unknown variant `integer`, expected one of `bool`, `int`, `float`, `string`, `tuple`" },
        { entry_text(R"({"number": null})"), "unknown variant `number`, expected one of `bool`, `int`, `float`, `string`, `tuple`" },
    };
    for (auto const& c : cases) {
        auto read = read_catalog(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error);
    }
    EXPECT_FALSE(read_catalog("[{"));
    EXPECT_FALSE(read_catalog(R"({"key": "K"})"));
}

TEST(CatalogReader, reads_a_one_member_type_object_and_both_range_forms)
{
    auto object = read_catalog(entry_text(R"({"float": null})", R"(, "range": {"max": 2.5}, "choices": null)"));
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->entries[0].value_type, ValueType::Float);
    EXPECT_EQ(object->entries[0].range, (RangeSpec { std::nullopt, 2.5 }));
    EXPECT_FALSE(object->entries[0].choices);

    auto array = read_catalog(entry_text(R"("int")", R"(, "range": [1, null])"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->entries[0].range, (RangeSpec { 1.0, std::nullopt }));
}

TEST(BuiltinCatalog, holds_the_known_settings_in_file_order_with_their_counts)
{
    auto const& store = force_settings_catalog();
    ASSERT_EQ(store.entries.size(), 119u);
    EXPECT_EQ(store.entries.front().key, "Difficulty");
    EXPECT_EQ(store.entries[64].key, "ServerPlayerMaxNum");
    EXPECT_EQ(store.entries.back().key, "BuildingNameDisplayCacheTTLSeconds");
    EXPECT_EQ(store.index.size(), 119u);

    std::map<std::string_view, int> kinds;
    std::map<std::string, int> categories;
    int verified = 0;
    int helped = 0;
    for (auto const& entry : store.entries) {
        ++kinds[value_type_name(entry.value_type)];
        ++categories[entry.category];
        verified += entry.verified;
        helped += !entry.help.empty();
        EXPECT_EQ(entry.verified, entry.category != "Other") << entry.key;
        EXPECT_EQ(entry.since_buildid, 24370498u) << entry.key;
    }
    EXPECT_EQ(kinds, (std::map<std::string_view, int> { { "bool", 42 }, { "float", 42 }, { "int", 20 }, { "string", 14 }, { "tuple", 1 } }));
    EXPECT_EQ(categories, (std::map<std::string, int> { { "Crossplay", 2 }, { "DeathPenalty", 5 }, { "Difficulty", 3 }, { "GuildBase", 8 },
                              { "Other", 69 }, { "PvP", 7 }, { "Rates", 11 }, { "ServerApi", 14 } }));
    EXPECT_EQ(verified, 50);
    EXPECT_EQ(helped, 50);
}

TEST(BuiltinCatalog, keeps_defaults_as_file_text_and_finds_keys_case_sensitively)
{
    auto const& store = force_settings_catalog();
    struct Case {
        std::string_view key;
        std::string_view default_value;
    };
    Case const cases[] = {
        { "ServerName", R"("Default Palworld Server")" },
        { "Difficulty", "None" },
        { "DenyTechnologyList", "" },
        { "RandomizerSeed", R"("")" },
        { "CrossplayPlatforms", "(Steam,Xbox,PS5,Mac)" },
        { "BanListURL", R"("https://api.palworldgame.com/api/banlist.txt")" },
    };
    for (auto const& c : cases) {
        auto const* entry = find_catalog_entry(store, c.key);
        ASSERT_TRUE(entry) << c.key;
        EXPECT_EQ(entry->default_value, c.default_value);
    }
    EXPECT_FALSE(find_catalog_entry(store, "servername"));
    EXPECT_FALSE(find_catalog_entry(store, " ServerName"));
}

} // namespace
} // namespace ward::core::catalog
