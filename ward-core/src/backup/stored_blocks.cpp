/*
 * Sizes and builds the headers that carry raw bytes through a deflate stream unshrunk.
 */
#include "backup/stored_blocks.h"

namespace ward::core::backup {

std::size_t stored_blocks_bound(std::size_t length)
{
    // Rounds up to at least one block: length 0 needs 5 bytes, 65536 needs two blocks and 65546
    // bytes.
    std::size_t const blocks = std::max<std::size_t>(1, (length + stored_block_max - 1) / stored_block_max);
    return length + blocks * stored_header_bytes;
}

std::array<unsigned char, stored_header_bytes> stored_block_header(std::size_t length, bool final_block)
{
    // Low byte first, then the complement: length 5 gives 05 00 fa ff.
    return { static_cast<unsigned char>(final_block ? 1 : 0), static_cast<unsigned char>(length & 0xff), static_cast<unsigned char>(length >> 8),
             static_cast<unsigned char>(~length & 0xff), static_cast<unsigned char>((~length >> 8) & 0xff) };
}

} // namespace ward::core::backup
