#pragma once

// Whether a block is worth deflating, decided cheaply: three 4 KiB samples (its start, middle and end; of a block
// under 12 KiB one sample, its first 4 KiB) are compressed by zstd at level 1 with its literals left raw, which
// finds the matches deflate at level 1 finds. A block whose samples do not shrink by at least 1/32 is stored, unless
// its byte values, counted in 64 bytes of every 1 KiB all through it, say Huffman codes would shrink it (text of a
// few values without repeats; a block incompressible at the samples and mostly zeros between them). A game save is
// already a zlib stream, so deflate at level 6 spends 17 (libdeflate) to 28 (zlib) CPU-seconds per GiB over it to
// save nothing. The figures are in docs/decisions/2026-12-17-libdeflate-members.md ("Stored blocks", and the
// trial's cost on player saves).

#include <cstddef>
#include <span>
#include <vector>

struct ZSTD_CCtx_s;

namespace ward::core::backup {

/// The bytes of each sample, and the least a block must hold to be judged: a smaller one is always deflated
/// (it costs little either way).
inline constexpr std::size_t deflate_trial_sample_bytes = 4096;
inline constexpr std::size_t deflate_trial_least_bytes = 1024;

class DeflateTrial {
public:
    DeflateTrial();
    DeflateTrial(DeflateTrial const&) = delete;
    DeflateTrial& operator=(DeflateTrial const&) = delete;
    ~DeflateTrial();

    /// False when the samples of `input` do not shrink by a useful margin, so the block is to be stored.
    bool worth_deflating(std::span<unsigned char const> input);

private:
    ZSTD_CCtx_s* m_compressor;
    std::vector<unsigned char> m_out;
};

} // namespace ward::core::backup
