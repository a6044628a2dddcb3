#include "backup/whole_member_inflate.h"

#include <libdeflate.h>
#include <memory>
#include "backup/crc32.h"
#include "backup/libzip_api.h"

namespace ward::core::backup {

namespace {

struct RawMemberCloser {
    void operator()(zip_file_t* member) const { zip_fclose(member); }
};

// Deflate data that is much longer than its output is no member creation wrote; it is streamed, not buffered.
constexpr std::uint64_t whole_inflate_slack = 4096;

} // namespace

WholeMemberInflater::WholeMemberInflater()
    : m_decompressor(libdeflate_alloc_decompressor())
{
}

WholeMemberInflater::~WholeMemberInflater() { libdeflate_free_decompressor(m_decompressor); }

std::optional<std::span<unsigned char const>> WholeMemberInflater::inflate(BackupArchive& archive, std::uint64_t index, std::uint64_t limit)
{
    if (!m_decompressor)
        return std::nullopt;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.handle(), index, 0, &stat) != 0)
        return std::nullopt;
    std::uint64_t const needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((stat.valid & needed) != needed || stat.comp_method != ZIP_CM_DEFLATE || stat.encryption_method != ZIP_EM_NONE)
        return std::nullopt;
    // At `limit` or past it the streaming read stops at the limit, so that case is its alone.
    if (stat.size >= limit || stat.size > whole_inflate_bytes || stat.comp_size > stat.size + stat.size / 8 + whole_inflate_slack)
        return std::nullopt;
    auto const size = static_cast<std::size_t>(stat.size);
    auto const compressed = static_cast<std::size_t>(stat.comp_size);

    // NB: ZIP_FL_COMPRESSED reads the member's deflate data from where its local header places it, as the
    // streaming read inflates it from there.
    std::unique_ptr<zip_file_t, RawMemberCloser> member { zip_fopen_index(archive.handle(), index, ZIP_FL_COMPRESSED) };
    if (!member)
        return std::nullopt;
    if (m_in.size() < compressed + 1)
        m_in.resize(compressed + 1);
    std::size_t got = 0;
    while (got < compressed) {
        zip_int64_t n = zip_fread(member.get(), m_in.data() + got, compressed - got);
        if (n <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    if (m_out.size() < size + 1)
        m_out.resize(size + 1);
    // Without an out-count libdeflate insists on exactly `size` bytes, more or fewer fail.
    std::size_t used = 0;
    if (libdeflate_deflate_decompress_ex(m_decompressor, m_in.data(), compressed, m_out.data(), size, &used, nullptr) != LIBDEFLATE_SUCCESS
        || used != compressed)
        return std::nullopt;
    if (crc32_of({ m_out.data(), size }) != stat.crc)
        return std::nullopt;
    return std::span<unsigned char const>(m_out.data(), size);
}

} // namespace ward::core::backup
