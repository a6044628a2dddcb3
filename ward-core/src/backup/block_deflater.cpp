#include "backup/block_deflater.h"

#include <fmt/format.h>

namespace ward::core::backup {

namespace {

CoreError deflate_failure(int code, z_stream const& stream)
{
    return CoreError::invalid_spec(fmt::format("deflate failed while the archive was written (zlib code {}{}{})", code, stream.msg ? ": " : "",
                                               stream.msg ? stream.msg : ""));
}

} // namespace

BlockDeflater::BlockDeflater()
{
    m_init = deflateInit2(&m_stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
}

BlockDeflater::~BlockDeflater()
{
    if (m_init == Z_OK)
        deflateEnd(&m_stream);
}

CoreErrorOr<std::size_t> BlockDeflater::deflate_block(std::span<unsigned char const> input, std::span<unsigned char const> dictionary, bool last,
                                               std::vector<unsigned char>& out, bool continues)
{
    if (m_init != Z_OK)
        return fail(deflate_failure(m_init, m_stream));
    if (continues && !m_stream_has_window)
        continues = false;
    m_stream_has_window = true;
    if (!continues)
        if (int code = deflateReset(&m_stream); code != Z_OK)
            return fail(deflate_failure(code, m_stream));
    if (dictionary.size() > deflate_window_bytes)
        dictionary = dictionary.last(deflate_window_bytes);
    if (!continues && !dictionary.empty())
        if (int code = deflateSetDictionary(&m_stream, dictionary.data(), static_cast<uInt>(dictionary.size())); code != Z_OK)
            return fail(deflate_failure(code, m_stream));
    // Room for the whole block and its flush marker, so one call nearly always suffices.
    std::size_t const room = deflateBound(&m_stream, static_cast<uLong>(input.size())) + 16;
    if (out.size() < room)
        out.resize(room);
    m_stream.next_in = const_cast<unsigned char*>(input.data());
    m_stream.avail_in = static_cast<uInt>(input.size());
    std::size_t produced = 0;
    int const flush = last ? Z_FINISH : continues ? Z_NO_FLUSH : Z_SYNC_FLUSH;
    while (true) {
        if (produced == out.size())
            out.resize(out.size() * 2);
        m_stream.next_out = out.data() + produced;
        m_stream.avail_out = static_cast<uInt>(out.size() - produced);
        int code = deflate(&m_stream, flush);
        produced = out.size() - m_stream.avail_out;
        if (code == Z_STREAM_END)
            break;
        if (code != Z_OK && code != Z_BUF_ERROR)
            return fail(deflate_failure(code, m_stream));
        // A sync flush is complete once deflate returns with output room to spare; without a flush, once the
        // input is taken (deflate keeps what it holds back for the next block).
        if (!last && m_stream.avail_in == 0 && m_stream.avail_out > 0)
            break;
    }
    return produced;
}

CoreErrorOr<std::size_t> BlockDeflater::end_before_stored(std::vector<unsigned char>& out, bool continues)
{
    if (m_init != Z_OK)
        return fail(deflate_failure(m_init, m_stream));
    std::size_t produced = 0;
    if (continues && m_stream_has_window) {
        // The stream so far may end inside a byte: a sync flush puts it on a byte boundary between blocks.
        constexpr std::size_t flush_room = 64;
        if (out.size() < flush_room)
            out.resize(flush_room);
        m_stream.next_in = nullptr;
        m_stream.avail_in = 0;
        while (true) {
            if (produced == out.size())
                out.resize(out.size() * 2);
            m_stream.next_out = out.data() + produced;
            m_stream.avail_out = static_cast<uInt>(out.size() - produced);
            int code = deflate(&m_stream, Z_SYNC_FLUSH);
            produced = out.size() - m_stream.avail_out;
            if (code != Z_OK && code != Z_BUF_ERROR)
                return fail(deflate_failure(code, m_stream));
            if (m_stream.avail_out > 0)
                break;
        }
    }
    // The stream's state no longer holds the window: a block that would continue starts afresh from its dictionary.
    m_stream_has_window = false;
    return produced;
}

} // namespace ward::core::backup
