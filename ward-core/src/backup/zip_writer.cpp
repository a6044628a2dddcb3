/*
 * Feeds ZIP members through minizip onto a descriptor the caller opened, by giving minizip a table
 * of callbacks that act on a shared Stream. A callback that fails leaves its errno in the Stream,
 * and failure() picks it up when minizip reports ZIP_ERRNO. For each member the calls run
 * begin_entry, write as often as needed, end_entry; finish comes once, last. The descriptor must
 * be seekable, since minizip goes back to a member's local header to fill in its CRC and sizes.
 */
#include <cerrno>
#include <fmt/format.h>
#include <minizip/zip.h>
#include <unistd.h>
#include <utility>
#include "backup/zip_writer.h"

namespace ward::core::backup {

namespace {

// DOS date 0x0021 (1980-01-01) in the high half, DOS time 0x0000 in the low half.
constexpr uLong earliest_dos_time = 0x00210000UL;
// General-purpose flag bit 11: member names are UTF-8.
constexpr uLong zip_utf8_names_flag = 1UL << 11;

} // namespace

struct ZipWriter::Stream {
    int fd { -1 };
    int saved_errno { 0 };
};

namespace {

using Stream = ZipWriter::Stream;

// Opens nothing: the opaque pointer is already the Stream, and minizip passes it to the other
// callbacks as the stream.
voidpf stream_open(voidpf opaque, void const*, int) { return opaque; }

uLong stream_read(voidpf, voidpf stream, void* buffer, uLong size)
{
    auto* s = static_cast<Stream*>(stream);
    auto n = ::read(s->fd, buffer, size);
    if (n < 0) {
        s->saved_errno = errno;
        return 0;
    }
    return static_cast<uLong>(n);
}

uLong stream_write(voidpf, voidpf stream, void const* buffer, uLong size)
{
    auto* s = static_cast<Stream*>(stream);
    uLong written = 0;
    // A write may take only part of the buffer: if 60 of 100 bytes go out, the next call sends the
    // 40 from offset 60. After an error the short count is what tells minizip that the write
    // failed.
    while (written < size) {
        auto n = ::write(s->fd, static_cast<char const*>(buffer) + written, size - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            s->saved_errno = errno;
            break;
        }
        written += static_cast<uLong>(n);
    }
    return written;
}

ZPOS64_T stream_tell(voidpf, voidpf stream)
{
    auto* s = static_cast<Stream*>(stream);
    // Moving by 0 from the current position only asks where the descriptor stands.
    auto at = ::lseek(s->fd, 0, SEEK_CUR);
    if (at < 0) {
        s->saved_errno = errno;
        return static_cast<ZPOS64_T>(-1);
    }
    return static_cast<ZPOS64_T>(at);
}

long stream_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* s = static_cast<Stream*>(stream);
    int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
    if (::lseek(s->fd, static_cast<off_t>(offset), whence) < 0) {
        s->saved_errno = errno;
        return -1;
    }
    return 0;
}

// Leaves the descriptor open, as it belongs to the caller.
int stream_close(voidpf, voidpf) { return 0; }

int stream_error(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->saved_errno; }

} // namespace

CoreErrorOr<ZipWriter> ZipWriter::over(int fd, std::filesystem::path const& path)
{
    ZipWriter writer;
    writer.m_stream = std::make_unique<Stream>();
    writer.m_stream->fd = fd;
    writer.m_path = path;
    zlib_filefunc64_def functions {};
    functions.zopen64_file = &stream_open;
    functions.zread_file = &stream_read;
    functions.zwrite_file = &stream_write;
    functions.ztell64_file = &stream_tell;
    functions.zseek64_file = &stream_seek;
    functions.zclose_file = &stream_close;
    functions.zerror_file = &stream_error;
    // minizip keeps this raw pointer. The Stream is on the heap so that its address stays the same
    // when the writer is moved, as it is on return from here.
    functions.opaque = writer.m_stream.get();
    // The path only reaches stream_open, which ignores it; it serves for error messages, not to
    // open a file.
    writer.m_zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
    if (!writer.m_zip)
        return fail(writer.failure(ZIP_ERRNO));
    return writer;
}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : m_stream(std::move(other.m_stream))
    , m_zip(std::exchange(other.m_zip, nullptr))
    , m_path(std::move(other.m_path))
{
}

// A writer dropped before finish still has minizip write the central directory, with the result
// ignored, so the descriptor must be open until then. m_stream is freed only after this body, so
// the callbacks can still use it.
ZipWriter::~ZipWriter()
{
    if (m_zip)
        zipClose(static_cast<zipFile>(m_zip), nullptr);
}

CoreError ZipWriter::failure(int code) const
{
    // Only ZIP_ERRNO points at the callbacks; other codes are minizip's own, and an errno saved
    // earlier would mislead there.
    if (code == ZIP_ERRNO && m_stream && m_stream->saved_errno)
        return CoreError::io_errno(m_stream->saved_errno);
    std::string_view what = code == ZIP_ERRNO ? "the ZIP writer failed to write" : code == ZIP_PARAMERROR ? "the ZIP writer refused a parameter"
        : code == ZIP_BADZIPFILE                                               ? "the ZIP writer produced a bad archive"
        : code == ZIP_INTERNALERROR                                            ? "the ZIP writer hit an internal error"
                                                                               : "the ZIP writer failed";
    return CoreError::invalid_spec(fmt::format("{}: {} (code {})", m_path.string(), what, code));
}

CoreErrorOr<void> ZipWriter::begin_entry(std::string const& name, bool large_file)
{
    zip_fileinfo info {};
    // A nonzero dosDate makes minizip ignore the zeroed tmz_date, so no clock enters the archive.
    info.dosDate = earliest_dos_time;
    // The negative window bits ask for raw deflate without a zlib header, as ZIP members need.
    // large_file reserves ZIP64 size fields up front, because the header is written before the
    // sizes are known.
    int code = zipOpenNewFileInZip4_64(static_cast<zipFile>(m_zip), name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0,
                                       -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0, zip_utf8_names_flag, large_file ? 1 : 0);
    if (code != ZIP_OK)
        return fail(failure(code));
    return {};
}

CoreErrorOr<void> ZipWriter::write(void const* data, std::size_t length)
{
    int code = zipWriteInFileInZip(static_cast<zipFile>(m_zip), data, static_cast<unsigned>(length));
    if (code != ZIP_OK)
        return fail(failure(code));
    return {};
}

CoreErrorOr<void> ZipWriter::end_entry()
{
    int code = zipCloseFileInZip(static_cast<zipFile>(m_zip));
    if (code != ZIP_OK)
        return fail(failure(code));
    return {};
}

CoreErrorOr<void> ZipWriter::finish()
{
    // zipClose frees the handle even when it fails, so m_zip is cleared first and the destructor
    // cannot close it again.
    int code = zipClose(static_cast<zipFile>(std::exchange(m_zip, nullptr)), nullptr);
    if (code != ZIP_OK)
        return fail(failure(code));
    return {};
}

} // namespace ward::core::backup
