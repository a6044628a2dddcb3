#pragma once

// Deflate's stored blocks (BTYPE 00): the bytes as they are, in blocks of at most 65535 behind a 5-byte header. A
// deflate stream may mix them with compressed blocks, so a block that deflate cannot shrink is written this way
// inside the member's one stream: still method 8, read by every inflater. The caller starts them on a byte boundary
// (the stream's start, or after a sync flush); they end on one, so what follows may start there too.

#include <cstddef>
#include <span>
#include <vector>

namespace ward::core::backup {

/// The most bytes `append_stored_blocks` writes for `length` input bytes.
std::size_t stored_blocks_bound(std::size_t length);

/// Writes `input` as stored blocks at `out[at]` (growing `out` if needed), the last one marked final when `last`, and
/// answers the offset just past them.
std::size_t append_stored_blocks(std::span<unsigned char const> input, bool last, std::vector<unsigned char>& out, std::size_t at);

} // namespace ward::core::backup
