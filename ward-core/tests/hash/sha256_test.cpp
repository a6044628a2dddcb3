#include <ward/core/hash/sha256.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace ward::core {
namespace {

struct Vector {
    std::string input;
    std::string_view sha256;
};

// FIPS 180-2's examples and the empty input.
std::vector<Vector> const known_vectors {
    { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
    { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
    { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
    { std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
};

TEST(Sha256, whole_inputs_give_the_known_digests)
{
    for (auto const& vector : known_vectors) {
        auto hex = sha256_hex_of(std::span(reinterpret_cast<unsigned char const*>(vector.input.data()), vector.input.size()));
        ASSERT_TRUE(hex) << hex.error().text();
        EXPECT_EQ(*hex, vector.sha256) << vector.input.size() << " bytes";
    }
}

// Chunks that straddle the 64-byte block in every way, an empty one among them, must not change the digest.
TEST(Sha256, inputs_fed_in_odd_chunks_give_the_same_digests)
{
    std::vector<std::size_t> const chunk_sizes { 1, 0, 3, 63, 64, 65, 127, 4099, 65537 };
    for (auto const& vector : known_vectors) {
        auto digest = Sha256::create();
        ASSERT_TRUE(digest) << digest.error().text();
        std::string_view rest = vector.input;
        for (std::size_t turn = 0; !rest.empty(); ++turn) {
            auto size = std::min(chunk_sizes[turn % chunk_sizes.size()], rest.size());
            ASSERT_TRUE(digest->update(rest.substr(0, size)));
            rest.remove_prefix(size);
        }
        auto hex = digest->finish_hex();
        ASSERT_TRUE(hex) << hex.error().text();
        EXPECT_EQ(*hex, vector.sha256) << vector.input.size() << " bytes";
    }
}

TEST(Sha256, a_moved_digest_carries_on_where_it_was)
{
    auto first = Sha256::create();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->update(std::string_view("ab")));
    Sha256 moved = std::move(*first);
    ASSERT_TRUE(moved.update(std::string_view("c")));
    auto hex = moved.finish_hex();
    ASSERT_TRUE(hex);
    EXPECT_EQ(*hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace ward::core
