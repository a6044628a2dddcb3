// The read-back's walk over stored blocks, fed as reads hand it the data (in pieces of any size, a header split
// between two): it hands on exactly the blocks' bytes, stops where the stream ends, where a block of another kind
// starts or where a length is damaged; and the window it leaves an inflater is the last 32 KiB walked, across
// reads and after the dictionary it started from.

#include <algorithm>
#include <expected>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>
#include "backup/block_deflater.h"
#include "backup/random_bytes.h"
#include "backup/stored_block_walk.h"
#include "backup/stored_blocks.h"

using namespace ward::core::backup;
using namespace ward::core::testing;

namespace {

std::vector<unsigned char> framed_stored(std::vector<unsigned char> const& input, bool last)
{
    std::vector<unsigned char> out;
    (void)frame_stored_blocks(input, last, [&](std::span<unsigned char const> bytes) -> std::expected<void, int> {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    });
    return out;
}

struct WalkFed {
    std::vector<unsigned char> taken;
    StoredBlockWalk::Stop stop { StoredBlockWalk::Stop::input_taken };
    std::size_t taken_of_data { 0 }; // Bytes of the data the walk took before it stopped.
};

// Feeds `data` to a walk `piece` bytes at a time, until it stops for anything but wanting more.
WalkFed feed_walk(StoredBlockWalk& walk, std::vector<unsigned char> const& data, std::size_t piece)
{
    WalkFed fed;
    for (std::size_t at = 0; at < data.size();) {
        std::size_t const n = std::min(piece, data.size() - at);
        auto const walked = walk.walk(std::span<unsigned char const>(data).subspan(at, n),
                                      [&](std::span<unsigned char const> run) { fed.taken.insert(fed.taken.end(), run.begin(), run.end()); });
        fed.stop = walked.stop;
        fed.taken_of_data = at + walked.taken;
        if (walked.stop != StoredBlockWalk::Stop::input_taken)
            return fed;
        at += n;
    }
    return fed;
}

} // namespace

TEST(StoredBlockWalk, hands_on_exactly_the_stored_bytes_however_the_reads_cut_them)
{
    for (std::size_t const length : { std::size_t { 0 }, std::size_t { 1 }, stored_block_max, stored_block_max + 1, std::size_t { 200000 } }) {
        for (bool const last : { false, true }) {
            for (std::size_t const piece : { std::size_t { 1 }, std::size_t { 3 }, std::size_t { 4099 }, std::size_t { 1 } << 20 }) {
                std::string const label = "length " + std::to_string(length) + (last ? ", final" : "") + ", read " + std::to_string(piece) + " at a time";
                auto const input = random_bytes(length, 1);
                auto data = framed_stored(input, last);
                std::size_t const stream_end = data.size();
                // What follows the stream's end is not taken.
                if (last)
                    data.insert(data.end(), { 0x55, 0x66, 0x77 });
                StoredBlockWalk walk;
                auto const fed = feed_walk(walk, data, piece);
                EXPECT_EQ(fed.taken, input) << label;
                EXPECT_EQ(fed.stop, last ? StoredBlockWalk::Stop::final_ended : StoredBlockWalk::Stop::input_taken) << label;
                EXPECT_EQ(fed.taken_of_data, stream_end) << label;
                EXPECT_EQ(walk.ended(), last) << label;
                EXPECT_EQ(walk.between_blocks(), !last) << label;
            }
        }
    }
}

TEST(StoredBlockWalk, stops_at_a_block_of_another_kind_and_at_damaged_lengths)
{
    auto const input = random_bytes(100000, 2);
    auto stored = framed_stored(input, false);
    // A block of fixed codes (BTYPE 01) after the stored ones, as zlib writes one.
    std::vector<unsigned char> deflated(64);
    z_stream stream {};
    ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_FIXED), Z_OK);
    unsigned char text[] = "abcabcabcabc";
    stream.next_in = text;
    stream.avail_in = sizeof text;
    stream.next_out = deflated.data();
    stream.avail_out = static_cast<uInt>(deflated.size());
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    deflated.resize(deflated.size() - stream.avail_out);
    deflateEnd(&stream);

    auto mixed = stored;
    mixed.insert(mixed.end(), deflated.begin(), deflated.end());
    auto bad_length = stored;
    bad_length[stored_header_bytes + stored_block_max + 1] ^= 0x01; // The second block's LEN.
    struct Case {
        std::string label;
        std::vector<unsigned char> data;
        StoredBlockWalk::Stop stop;
        std::size_t taken_of_data;
        std::size_t bytes_handed_on;
    };
    std::vector<Case> const cases = {
        { "a fixed-code block after stored ones", mixed, StoredBlockWalk::Stop::other_block, stored.size(), input.size() },
        { "a fixed-code block first", deflated, StoredBlockWalk::Stop::other_block, 0, 0 },
        { "a stored block whose LEN and NLEN disagree", bad_length, StoredBlockWalk::Stop::bad_lengths, 2 * stored_header_bytes + stored_block_max, stored_block_max },
    };
    for (auto const& c : cases) {
        for (std::size_t const piece : { std::size_t { 2 }, c.data.size() }) {
            StoredBlockWalk walk;
            auto const fed = feed_walk(walk, c.data, piece);
            EXPECT_EQ(fed.stop, c.stop) << c.label << ", read " << piece << " at a time";
            EXPECT_EQ(fed.taken_of_data, c.taken_of_data) << c.label << ", read " << piece << " at a time";
            EXPECT_EQ(fed.taken.size(), c.bytes_handed_on) << c.label << ", read " << piece << " at a time";
        }
    }
}

TEST(WalkedWindow, is_the_last_32_KiB_walked_across_reads_after_its_dictionary)
{
    struct Case {
        std::string label;
        std::size_t before;
        std::vector<std::vector<std::size_t>> reads; // The runs noted in each read.
    };
    std::vector<Case> const cases = {
        { "nothing walked yet", 40000, {} },
        { "a few bytes after a short dictionary", 1000, { { 10, 20 } } },
        { "runs across reads, short of a window", 0, { { 100, 5000 }, { 7000 }, { 3 } } },
        { "the dictionary's end and a read's runs", 40000, { { 30000 } } },
        { "a window out of several reads' ends", 40000, { { 65535, 30000 }, { 1000, 500 }, { 2000 } } },
        { "one run longer than a window", 0, { { 65535 } } },
    };
    for (auto const& c : cases) {
        unsigned seed = 3;
        auto const before = random_bytes(c.before, seed++);
        std::vector<unsigned char> all = before;
        WalkedWindow window(before);
        std::vector<std::vector<unsigned char>> reads;
        for (auto const& runs : c.reads) {
            // The runs of one read lie in one buffer, replaced by the next read once the window kept its part.
            std::vector<std::vector<unsigned char>> buffer;
            for (std::size_t const run : runs) {
                buffer.push_back(random_bytes(run, seed++));
                window.note(buffer.back());
                all.insert(all.end(), buffer.back().begin(), buffer.back().end());
            }
            window.keep();
            for (auto& b : buffer)
                std::fill(b.begin(), b.end(), 0);
        }
        std::size_t const expected = std::min(deflate_window_bytes, all.size());
        auto const got = window.window();
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.end() - static_cast<std::ptrdiff_t>(expected), all.end()) && got.size() == expected)
            << c.label << ": " << got.size() << " bytes";
    }
}
