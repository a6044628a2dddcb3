#include "backup/stored_blocks.h"

#include <algorithm>
#include <cstring>

namespace ward::core::backup {

namespace {

constexpr std::size_t stored_block_max = 65535;
constexpr std::size_t stored_header_bytes = 5; // BFINAL and BTYPE padded to a byte, LEN, NLEN.

} // namespace

std::size_t stored_blocks_bound(std::size_t length)
{
    std::size_t const blocks = std::max<std::size_t>(1, (length + stored_block_max - 1) / stored_block_max);
    return length + blocks * stored_header_bytes;
}

std::size_t append_stored_blocks(std::span<unsigned char const> input, bool last, std::vector<unsigned char>& out, std::size_t at)
{
    if (out.size() < at + stored_blocks_bound(input.size()))
        out.resize(at + stored_blocks_bound(input.size()));
    std::size_t taken = 0;
    // NB: an empty input still makes one (empty) block, so a final mark is never lost.
    do {
        std::size_t const length = std::min(stored_block_max, input.size() - taken);
        bool const final_block = last && taken + length == input.size();
        unsigned char* header = out.data() + at;
        header[0] = final_block ? 1 : 0;
        header[1] = static_cast<unsigned char>(length & 0xff);
        header[2] = static_cast<unsigned char>(length >> 8);
        header[3] = static_cast<unsigned char>(~length & 0xff);
        header[4] = static_cast<unsigned char>((~length >> 8) & 0xff);
        at += stored_header_bytes;
        if (length > 0)
            std::memcpy(out.data() + at, input.data() + taken, length);
        at += length;
        taken += length;
    } while (taken < input.size());
    return at;
}

} // namespace ward::core::backup
