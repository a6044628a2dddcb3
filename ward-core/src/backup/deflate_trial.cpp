#include "backup/deflate_trial.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
// For ZSTD_c_literalCompressionMode, a parameter of zstd's advanced API (set through the stable call).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace ward::core::backup {

namespace {

// zstd at level 1 finds the matches deflate at level 1 finds, at a fifth of the cost on bytes that do not shrink:
// about 4 against 20 microseconds a sample here. Its literals are left raw: what Huffman codes would win on them is
// the order-0 entropy the spread estimate below counts all through the block, and a sample of a zlib stream then
// costs 3 microseconds instead of 4.7.
constexpr int trial_level = 1;
// Samples that shrink by less than 1/32 are taken as incompressible: zlib streams come to 1.001 at level 1.
constexpr std::size_t trial_margin_shift = 5;

// The spread estimate: 64 bytes of every 1 KiB, all through the block, counted by value; a block of up to 32 KiB
// is counted whole, so no estimate rests on fewer than 1 KiB of bytes.
constexpr std::size_t spread_window = 64;
constexpr std::size_t spread_stride = 1024;
constexpr std::size_t counted_whole_bytes = 32 * 1024;

// Whether the block's byte values, counted in windows spread over all of it, could be coded in 31/32 of their
// bytes (their order-0 entropy): the samples see only three places, and a block incompressible there may be
// mostly zeros elsewhere. A zlib stream's bytes are evenly spread and never pass; deflate does at least this well
// on bytes that do.
bool spread_bytes_shrink(std::span<unsigned char const> input)
{
    std::array<std::uint32_t, 256> counts {};
    bool const whole = input.size() <= counted_whole_bytes;
    std::size_t const window = whole ? input.size() : spread_window;
    std::size_t counted = 0;
    for (std::size_t start = 0; start < input.size(); start += whole ? input.size() : spread_stride) {
        auto const end = std::min(input.size(), start + window);
        for (auto i = start; i < end; ++i)
            ++counts[input[i]];
        counted += end - start;
    }
    // Counted entropy reads low on few bytes; the Miller-Madow term, (values seen - 1) / (2 ln 2) bits, evens it.
    double bits = 0;
    std::size_t seen = 0;
    for (auto const count : counts)
        if (count != 0) {
            ++seen;
            bits -= static_cast<double>(count) * std::log2(static_cast<double>(count) / static_cast<double>(counted));
        }
    bits += static_cast<double>(seen - 1) / (2.0 * std::numbers::ln2);
    double const budget_bits = 8.0 * static_cast<double>(counted - (counted >> trial_margin_shift));
    return bits <= budget_bits;
}

} // namespace

DeflateTrial::DeflateTrial()
    : m_compressor(ZSTD_createCCtx())
    , m_out(3 * deflate_trial_sample_bytes)
{
    // The samples' frames carry nothing but their blocks: no size, checksum or dictionary number.
    if (m_compressor
        && (ZSTD_isError(ZSTD_CCtx_setParameter(m_compressor, ZSTD_c_compressionLevel, trial_level))
            || ZSTD_isError(ZSTD_CCtx_setParameter(m_compressor, ZSTD_c_contentSizeFlag, 0))
            || ZSTD_isError(ZSTD_CCtx_setParameter(m_compressor, ZSTD_c_checksumFlag, 0))
            || ZSTD_isError(ZSTD_CCtx_setParameter(m_compressor, ZSTD_c_dictIDFlag, 0)))) {
        ZSTD_freeCCtx(m_compressor);
        m_compressor = nullptr;
    }
    // NB: a zstd without the parameter codes the literals, which judges as well at the old cost.
    if (m_compressor)
        (void)ZSTD_CCtx_setParameter(m_compressor, ZSTD_c_literalCompressionMode, ZSTD_ps_disable);
}

DeflateTrial::~DeflateTrial() { ZSTD_freeCCtx(m_compressor); }

bool DeflateTrial::worth_deflating(std::span<unsigned char const> input)
{
    // NB: without a compressor (no memory) everything is deflated, as before the trial existed.
    if (!m_compressor || input.size() < deflate_trial_least_bytes)
        return true;
    std::size_t const sample = std::min(deflate_trial_sample_bytes, input.size());
    // Three samples where there is room for them, else one from the start (a small player save).
    std::size_t const count = input.size() >= 3 * sample ? 3 : 1;
    std::size_t const offsets[] = { 0, (input.size() - sample) / 2, input.size() - sample };
    std::size_t const budget = count * sample - ((count * sample) >> trial_margin_shift);
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Output room only up to what is left of the budget: zstd fails as soon as a sample cannot fit, and an
        // incompressible block stops there.
        std::size_t const produced = ZSTD_compress2(m_compressor, m_out.data(), budget - used, input.data() + offsets[i], sample);
        if (ZSTD_isError(produced))
            return spread_bytes_shrink(input);
        used += produced;
    }
    return true;
}

} // namespace ward::core::backup
