#pragma once

// One piece of a raw deflate stream at level 6, the way pigz cuts a large file: each block is deflated on its own,
// primed with the 32 KiB before it as its dictionary and ended by a sync flush (the member's last block by the
// stream's end), so the pieces laid end to end are one valid deflate stream. The deflate state is kept and reset
// between blocks rather than freed and built again.

#include <cstddef>
#include <span>
#include <vector>
#include <zlib.h>
#include <ward/core/error/core_error.h>

namespace ward::core::backup {

/// The largest dictionary deflate uses: its window.
inline constexpr std::size_t deflate_window_bytes = 32768;

class BlockDeflater {
public:
    BlockDeflater();
    BlockDeflater(BlockDeflater const&) = delete;
    BlockDeflater& operator=(BlockDeflater const&) = delete;
    ~BlockDeflater();

    /// Deflates `input` into the front of `out`, which only grows, and answers how many bytes it wrote there;
    /// `dictionary` (at most the window is used) is the data just before the block.
    /// With `continues`, the block carries on the stream of the block this deflater took last (no reset, no
    /// dictionary, no flush): one thread deflating a member's blocks in order makes the stream zip makes.
    CoreErrorOr<std::size_t> deflate_block(std::span<unsigned char const> input, std::span<unsigned char const> dictionary, bool last,
                                    std::vector<unsigned char>& out, bool continues = false);

    /// Readies the stream for a block stored in place of being deflated (stored_blocks.h), which the caller frames
    /// after what this writes into the front of `out`; answers how many bytes that is. With `continues`, what this
    /// deflater still holds of the stream is flushed onto a byte boundary; else nothing is written. A block
    /// deflated next with `continues` then starts afresh from its dictionary (reset, primed, sync-flushed), as
    /// the blocks of several threads do, so the caller passes the dictionary with every block after the first.
    CoreErrorOr<std::size_t> end_before_stored(std::vector<unsigned char>& out, bool continues = false);

private:
    z_stream m_stream {};
    int m_init { Z_OK };
    bool m_stream_has_window { true }; // False after a stored block: the state does not know its bytes.
};

} // namespace ward::core::backup
