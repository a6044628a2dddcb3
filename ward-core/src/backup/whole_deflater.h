#pragma once

// A member small enough to be one block, deflated whole in one call by libdeflate at level 6: a raw deflate
// stream like zlib's (any inflater reads it), made about 2.5 times faster and no larger. libdeflate keeps no
// stream between calls, so it cannot prime a block with a dictionary or end one with a sync flush: the blocks of
// larger members stay with `BlockDeflater`. The compressor is kept and reused between members.

#include <cstddef>
#include <span>
#include <vector>
#include <ward/core/error/core_error.h>

struct libdeflate_compressor;

namespace ward::core::backup {

class WholeDeflater {
public:
    WholeDeflater();
    WholeDeflater(WholeDeflater const&) = delete;
    WholeDeflater& operator=(WholeDeflater const&) = delete;
    ~WholeDeflater();

    /// Deflates all of `input` as one final stream into the front of `out`, which only grows, and answers how many
    /// bytes it wrote there.
    CoreErrorOr<std::size_t> deflate(std::span<unsigned char const> input, std::vector<unsigned char>& out);

private:
    libdeflate_compressor* m_compressor;
};

} // namespace ward::core::backup
