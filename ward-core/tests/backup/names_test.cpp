#include <gtest/gtest.h>
#include <ward/core/backup/archive_format.h>

using namespace ward::core;
using namespace ward::core::backup;

TEST(ArchiveNames, are_formed_from_slug_stamp_build_and_id)
{
    auto id = InstanceId::parse("01890A5D-AC96-774B-BCCE-B302099A8057").value();
    auto base = archive_base_name("alpha-1", "20250307T040506Z", 17, id);
    EXPECT_EQ(base, "WardBackup_alpha-1_20250307T040506Z_17_i01890a5dac96774bbcceb302099a8057");
    EXPECT_EQ(archive_base_name("a", "S", std::nullopt, id), "WardBackup_a_S_unknown_i01890a5dac96774bbcceb302099a8057");
    EXPECT_EQ(archive_file_name(base, 1), base + ".zip");
    EXPECT_EQ(archive_file_name(base, 2), base + "-2.zip");
    EXPECT_EQ(archive_working_path("/b/a/x.zip", id), "/b/a/x.zip.01890a5d-ac96-774b-bcce-b302099a8057.part");
}

TEST(ArchiveNames, split_into_stem_and_suffix_number)
{
    struct Case {
        std::string_view name;
        std::string_view stem;
        std::uint32_t suffix;
    };
    Case const cases[] = {
        { "WardBackup_my-slug_X_1_iabc-12.zip", "WardBackup_my-slug_X_1_iabc", 12 },
        { "WardBackup_my-slug_X_1_iabc-1.zip", "WardBackup_my-slug_X_1_iabc-1", 1 },
        { "WardBackup_my-slug_X_1_iabc-0.zip", "WardBackup_my-slug_X_1_iabc-0", 1 },
        { "WardBackup_my-slug_X_1_iabc-a.zip", "WardBackup_my-slug_X_1_iabc-a", 1 },
        { "WardBackup_my-slug_X_1_iabc.zip", "WardBackup_my-slug_X_1_iabc", 1 },
        { "x-+7.zip", "x", 7 },
        { "x-+.zip", "x-+", 1 },
        { "x-4294967296.zip", "x-4294967296", 1 },
        { "x-4294967295.zip", "x", 4294967295u },
        { "x-2", "x", 2 },
        { ".zip", "", 1 },
        { "\xff-2.zip", "", 1 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(split_name_suffix(std::filesystem::path("/b") / c.name), (std::pair { std::string(c.stem), c.suffix })) << c.name;
    EXPECT_EQ(split_name_suffix("/b/"), (std::pair { std::string(), std::uint32_t { 1 } }));
}

TEST(ArchiveNames, file_times_become_unix_milliseconds)
{
    constexpr FileTime epoch = 116444736000000000ULL;
    EXPECT_EQ(filetime_to_unix_ms(0), 0u);
    EXPECT_EQ(filetime_to_unix_ms(epoch), 0u);
    EXPECT_EQ(filetime_to_unix_ms(epoch + 9999), 0u);
    EXPECT_EQ(filetime_to_unix_ms(epoch + 10000), 1u);
    EXPECT_EQ(filetime_to_unix_ms(epoch + 10000000), 1000u);
}

