/*
 * Covers parsing, printing and minting of UUIDs and of the typed InstanceId. Several spellings are
 * read, but one is written, so equal ids compare equal however they were typed. Minted ids are
 * taken apart byte by byte to check their version, variant and timestamp.
 */
#include <chrono>
#include <gtest/gtest.h>
#include <unordered_set>
#include <ward/core/model/uuid.h>

using namespace ward::core;

TEST(Uuid, reads_every_common_text_form_and_writes_lowercase_hyphenated)
{
    char const* const forms[] = {
        "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b",
        "0190A6B2-7C3E-7D4F-8A1B-2C3D4E5F6A7B",
        "0190a6b27c3e7d4f8a1b2c3d4e5f6a7b",
        "{0190A6B2-7C3E-7D4F-8A1B-2C3D4E5F6A7B}",
        "urn:uuid:0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b",
        "URN:UUID:0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b",
    };
    for (auto const* form : forms) {
        auto uuid = Uuid::parse(form);
        ASSERT_TRUE(uuid) << form;
        EXPECT_EQ(uuid->text(), "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b") << form;
    }
}

TEST(Uuid, refuses_anything_else)
{
    // Among the near misses are 31 and 33 digits, a text of the right length 36 with one hyphen
    // moved to the end, and braces around the form without hyphens, though each of those two is
    // accepted by itself.
    char const* const refused[] = {
        "",
        "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7",
        "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7bb",
        "0190a6b27c3e-7d4f-8a1b-2c3d4e5f6a7b-",
        "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7g",
        "{0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b",
        "(0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b)",
        "uuid:0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b",
        " 0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b",
        "{0190a6b27c3e7d4f8a1b2c3d4e5f6a7b}",
    };
    for (auto const* text : refused)
        EXPECT_FALSE(Uuid::parse(text)) << text;
}

TEST(Uuid, minted_ids_are_version_7_with_the_rfc_variant_and_the_current_time)
{
    // Taken before the first mint and in milliseconds, the unit of the id's timestamp, so it is a
    // lower bound for all 200 ids.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::unordered_set<InstanceId> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = InstanceId::mint();
        EXPECT_EQ(id.version(), 7);
        // The mask keeps the top two bits of byte 8, which must be 10 for the RFC variant; the
        // other six are free.
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
        EXPECT_TRUE(seen.insert(id).second);
        // The first six bytes hold a 48-bit big-endian time, so shifting them in from byte 0
        // rebuilds the number.
        std::uint64_t millis = 0;
        for (int b = 0; b < 6; ++b)
            millis = millis << 8 | id.bytes()[static_cast<std::size_t>(b)];
        EXPECT_GE(static_cast<std::int64_t>(millis), before);
        // The minute of slack allows for a slow run while still catching a wrong unit or byte
        // order.
        EXPECT_LE(static_cast<std::int64_t>(millis), before + 60'000);
    }
}

TEST(InstanceId, debug_form_and_formatting)
{
    auto id = *InstanceId::parse("{0190A6B2-7C3E-7D4F-8A1B-2C3D4E5F6A7B}");
    EXPECT_EQ(id.debug_text(), "InstanceId(0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b)");
    EXPECT_EQ(fmt::format("{}", id), "0190a6b2-7c3e-7d4f-8a1b-2c3d4e5f6a7b");
    EXPECT_TRUE(Uuid {}.is_nil());
    EXPECT_EQ(id, *InstanceId::parse("0190a6b27c3e7d4f8a1b2c3d4e5f6a7b"));
}
