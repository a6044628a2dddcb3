// Which blocks the stored-block trial keeps from deflate: crafted blocks where its three samples and the rest of
// the block disagree.

#include <atomic>
#include <gtest/gtest.h>
#include <vector>
#include <ward/core/backup/creation.h>
#include <ward/core/save/layout.h>
#include "backup/deflate_trial.h"
#include "backup/random_bytes.h"
#include "backup/restore_fixture.h"
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

using namespace ward::core;
using namespace ward::core::backup;
using namespace ward::core::testing;

namespace {

constexpr std::size_t block = 512 * 1024;
constexpr std::size_t sample = deflate_trial_sample_bytes;

// Noise where the trial samples a block (its start, middle and end) and zeros everywhere else.
std::vector<unsigned char> noise_at_the_samples_only()
{
    std::vector<unsigned char> bytes(block, 0);
    auto const filler = random_bytes(3 * sample, 7);
    std::size_t const at[] = { 0, (block - sample) / 2, block - sample };
    for (std::size_t i = 0; i < 3; ++i)
        std::copy_n(filler.begin() + static_cast<std::ptrdiff_t>(i * sample), sample, bytes.begin() + static_cast<std::ptrdiff_t>(at[i]));
    return bytes;
}

// Bytes of sixteen values in no order, like a hex dump: nothing repeats, so only Huffman codes shrink them (to half).
std::vector<unsigned char> hex_digits(std::size_t length, unsigned seed)
{
    auto bytes = random_bytes(length, seed);
    for (auto& b : bytes)
        b = static_cast<unsigned char>("0123456789abcdef"[b & 0x0F]);
    return bytes;
}

} // namespace

TEST(DeflateTrial, a_block_is_stored_only_where_all_of_it_is_incompressible)
{
    struct Case {
        char const* what;
        std::vector<unsigned char> bytes;
        bool deflated;
    };
    std::vector<unsigned char> text;
    for (std::string const line = "PalWorldSettings OptionSettings=(Difficulty=None,DayTimeSpeedRate=1.000000)\n"; text.size() < block;)
        text.insert(text.end(), line.begin(), line.end());
    Case const cases[] {
        { "noise throughout", random_bytes(block, 1), false },
        { "noise at the samples, zeros elsewhere", noise_at_the_samples_only(), true },
        { "zeros", std::vector<unsigned char>(block, 0), true },
        { "text", text, true },
        { "a small block of noise", random_bytes(2048, 3), false },
        { "a block of noise just over 32 KiB", random_bytes(33 * 1024, 4), false },
        { "hex digits", hex_digits(block, 5), true },
        { "a small block of hex digits", hex_digits(2048, 6), true },
        { "a block of hex digits just over 32 KiB", hex_digits(33 * 1024, 8), true },
    };
    DeflateTrial trial;
    for (auto const& c : cases)
        EXPECT_EQ(trial.worth_deflating(c.bytes), c.deflated) << c.what;
}

// Through backup creation: the member of such a block is deflated, so the archive is far smaller than the block.
TEST(DeflateTrial, a_member_that_is_noise_only_where_sampled_is_deflated_into_the_archive)
{
    ward::testing::TempDir temp;
    BackupInstance instance { "alpha", temp / "server", ward::core::testing::fixture_id() };
    auto const world = save::backup_save_games_root(instance.install_dir) / std::string(ward::core::testing::restore_guid);
    auto const bytes = noise_at_the_samples_only();
    ward::testing::write_text(world / "Level.sav", std::string(bytes.begin(), bytes.end()));
    std::atomic<bool> cancel { false };
    auto const archive = create_backup_archive(instance, 17, temp / "backups", cancel, { .now = ward::core::testing::restore_now });
    ASSERT_TRUE(archive) << archive.error().text();
    EXPECT_LT(archive->archive_bytes, block / 8) << "12 KiB of noise in a 512 KiB block of zeros";
}
