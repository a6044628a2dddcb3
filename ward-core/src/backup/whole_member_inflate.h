#pragma once

// A small member inflated whole, in one call, by libdeflate (about three times zlib's rate), instead of streamed
// through libzip 64 KiB at a time. It is only a faster way to the same bytes: it answers them only when the member
// is deflated, unencrypted, small, and its data inflates cleanly to exactly the size and CRC-32 its central
// directory entry records, ending exactly at its recorded compressed size. Anything else is left to the streaming
// read, which then fails or succeeds as it always has, with its own error. One inflater per thread; its buffers
// are kept between members and never grow past about twice `whole_inflate_bytes`.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <ward/core/backup/archive_format.h>

struct libdeflate_decompressor;

namespace ward::core::backup {

/// Members of at most this many bytes are inflated whole; larger ones are streamed.
inline constexpr std::uint64_t whole_inflate_bytes = 2U << 20;

class WholeMemberInflater {
public:
    WholeMemberInflater();
    WholeMemberInflater(WholeMemberInflater const&) = delete;
    WholeMemberInflater& operator=(WholeMemberInflater const&) = delete;
    ~WholeMemberInflater();

    /// Member `index`'s inflated bytes (valid until the next call), when they are fewer than `limit` and the
    /// member qualifies as above; nullopt when it must be streamed.
    std::optional<std::span<unsigned char const>> inflate(BackupArchive& archive, std::uint64_t index, std::uint64_t limit);

private:
    libdeflate_decompressor* m_decompressor;
    std::vector<unsigned char> m_in;
    std::vector<unsigned char> m_out;
};

} // namespace ward::core::backup
