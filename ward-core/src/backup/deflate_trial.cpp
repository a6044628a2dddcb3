#include "backup/deflate_trial.h"

#include <algorithm>
#include <libdeflate.h>

namespace ward::core::backup {

namespace {

constexpr int trial_level = 1;
// Samples that shrink by less than 1/32 are taken as incompressible: zlib streams come to 1.001 at level 1.
constexpr std::size_t trial_margin_shift = 5;

} // namespace

DeflateTrial::DeflateTrial()
    : m_compressor(libdeflate_alloc_compressor(trial_level))
    , m_out(3 * deflate_trial_sample_bytes)
{
}

DeflateTrial::~DeflateTrial() { libdeflate_free_compressor(m_compressor); }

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
        // Output room only up to what is left of the budget: libdeflate answers 0 as soon as a sample cannot fit,
        // and an incompressible block stops there.
        std::size_t const produced = libdeflate_deflate_compress(m_compressor, input.data() + offsets[i], sample, m_out.data(), budget - used);
        if (produced == 0)
            return false;
        used += produced;
    }
    return true;
}

} // namespace ward::core::backup
