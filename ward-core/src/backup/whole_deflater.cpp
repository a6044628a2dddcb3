#include "backup/whole_deflater.h"

#include <cerrno>
#include <libdeflate.h>

namespace ward::core::backup {

namespace {

constexpr int whole_deflate_level = 6; // zip's and pigz's default, as the blocks of larger members.

} // namespace

WholeDeflater::WholeDeflater()
    : m_compressor(libdeflate_alloc_compressor(whole_deflate_level))
{
}

WholeDeflater::~WholeDeflater() { libdeflate_free_compressor(m_compressor); }

CoreErrorOr<std::size_t> WholeDeflater::deflate(std::span<unsigned char const> input, std::vector<unsigned char>& out)
{
    if (!m_compressor)
        return fail(CoreError::io("could not start a deflate to write the archive (no memory)", ENOMEM));
    std::size_t const room = libdeflate_deflate_compress_bound(m_compressor, input.size());
    if (out.size() < room)
        out.resize(room);
    std::size_t const produced = libdeflate_deflate_compress(m_compressor, input.data(), input.size(), out.data(), out.size());
    // NB: with the bound's room the stream always fits; 0 would mean libdeflate broke its own promise.
    if (produced == 0)
        return fail(CoreError::invalid_spec("deflate failed while the archive was written (libdeflate found its output buffer too small)"));
    return produced;
}

} // namespace ward::core::backup
