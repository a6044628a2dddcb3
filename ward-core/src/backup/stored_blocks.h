#pragma once

// Deflate's stored blocks (BTYPE 00): the bytes as they are, in blocks of at most 65535 behind a 5-byte header. A
// deflate stream may mix them with compressed blocks, so a block that deflate cannot shrink is written this way
// inside the member's one stream: still method 8, read by every inflater. The caller starts them on a byte boundary
// (the stream's start, or after a sync flush); they end on one, so what follows may start there too.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace ward::core::backup {

/// The most input bytes one stored block holds.
inline constexpr std::size_t stored_block_max = 65535;
inline constexpr std::size_t stored_header_bytes = 5; // BFINAL and BTYPE padded to a byte, LEN, NLEN.

/// The bytes `frame_stored_blocks` hands on for `length` input bytes.
std::size_t stored_blocks_bound(std::size_t length);

/// The header of a stored block of `length` bytes (at most `stored_block_max`), marked final when `final_block`.
std::array<unsigned char, stored_header_bytes> stored_block_header(std::size_t length, bool final_block);

/// Hands `emit` each stored block's header and then its bytes, in order, the last block marked final when `last`,
/// and answers the first failure `emit` answers (it answers an expected of void).
template <class Emit>
auto frame_stored_blocks(std::span<unsigned char const> input, bool last, Emit&& emit) -> decltype(emit(input))
{
    std::size_t taken = 0;
    // NB: an empty input still makes one (empty) block, so a final mark is never lost.
    do {
        std::size_t const length = std::min(stored_block_max, input.size() - taken);
        auto const header = stored_block_header(length, last && taken + length == input.size());
        if (auto framed = emit(std::span<unsigned char const>(header)); !framed)
            return framed;
        if (length > 0)
            if (auto carried = emit(input.subspan(taken, length)); !carried)
                return carried;
        taken += length;
    } while (taken < input.size());
    return {};
}

} // namespace ward::core::backup
