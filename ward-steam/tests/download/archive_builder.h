/*
 * Wraps libarchive's writer so that tests can chain entries and end with one byte vector. The
 * constructor opens the archive over a fixed buffer, entry calls write a header and then any
 * content, and the finishing call closes the archive and copies out the used bytes. Entries are
 * stored in call order under the names given, so repeated or malformed names can be produced on
 * purpose. No entry may be added after finishing.
 */
#pragma once

// Builds gzip-compressed tar archives in memory for tests, entry by entry.

#include <archive.h>
#include <archive_entry.h>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace ward::steam::testing {

class ArchiveBuilder {
public:
    ArchiveBuilder()
        : m_archive(archive_write_new())
    {
        archive_write_add_filter_gzip(m_archive);
        archive_write_set_format_pax_restricted(m_archive);
        // A last block size of 1 leaves the output unpadded, so the byte count is that of the gzip
        // data itself.
        archive_write_set_bytes_in_last_block(m_archive, 1);
        // libarchive writes straight into this memory, so it must not be resized once the archive
        // is open. The 16 MiB bound the compressed size, so a much larger run of zeros still fits.
        m_buffer.resize(16 * 1024 * 1024);
        if (archive_write_open_memory(m_archive, m_buffer.data(), m_buffer.size(), &m_used) != ARCHIVE_OK)
            throw std::runtime_error("archive_write_open_memory");
    }
    ~ArchiveBuilder()
    {
        if (m_archive)
            archive_write_free(m_archive);
    }

    ArchiveBuilder& file(std::string const& name, std::string const& content, int mode = 0644)
    {
        return add(name, AE_IFREG, mode, content, {});
    }
    /// A file of `size` zero bytes, written in pieces.
    ArchiveBuilder& zeros(std::string const& name, std::size_t size)
    {
        // The entry comes back from header() still allocated and is freed here after the data is
        // written.
        auto* entry = header(name, AE_IFREG, 0644, size);
        std::string chunk(65536, '\0');
        for (std::size_t left = size; left > 0;) {
            auto n = std::min(left, chunk.size());
            archive_write_data(m_archive, chunk.data(), n);
            left -= n;
        }
        archive_entry_free(entry);
        return *this;
    }
    ArchiveBuilder& directory(std::string const& name) { return add(name, AE_IFDIR, 0755, {}, {}); }
    ArchiveBuilder& symlink(std::string const& name, std::string const& target) { return add(name, AE_IFLNK, 0777, {}, target); }
    ArchiveBuilder& hardlink(std::string const& name, std::string const& target)
    {
        // This does not go through add(), which can only set a symlink target. The size is 0
        // because a hard link entry carries no data of its own.
        auto* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_hardlink(entry, target.c_str());
        archive_entry_set_size(entry, 0);
        archive_write_header(m_archive, entry);
        archive_entry_free(entry);
        return *this;
    }
    ArchiveBuilder& fifo(std::string const& name) { return add(name, AE_IFIFO, 0644, {}, {}); }

    std::vector<std::byte> finish()
    {
        // Closing flushes the compressor and the archive trailer, so m_used is final only after
        // this call.
        archive_write_close(m_archive);
        archive_write_free(m_archive);
        // The null pointer keeps the destructor from freeing the archive a second time.
        m_archive = nullptr;
        std::vector<std::byte> out(m_used);
        for (std::size_t i = 0; i < m_used; ++i)
            out[i] = static_cast<std::byte>(m_buffer[i]);
        return out;
    }

private:
    // The size has to be known up front because a tar header precedes its data. The caller must
    // then write that many bytes and free the returned entry.
    archive_entry* header(std::string const& name, unsigned type, int mode, std::size_t size)
    {
        auto* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, type);
        archive_entry_set_perm(entry, static_cast<mode_t>(mode));
        archive_entry_set_size(entry, static_cast<la_int64_t>(size));
        if (archive_write_header(m_archive, entry) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(m_archive));
        return entry;
    }
    ArchiveBuilder& add(std::string const& name, unsigned type, int mode, std::string const& content, std::string const& link)
    {
        auto* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, type);
        archive_entry_set_perm(entry, static_cast<mode_t>(mode));
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        // The link target is set only for symlinks; other callers pass an empty string.
        if (!link.empty())
            archive_entry_set_symlink(entry, link.c_str());
        if (archive_write_header(m_archive, entry) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(m_archive));
        if (!content.empty())
            archive_write_data(m_archive, content.data(), content.size());
        archive_entry_free(entry);
        return *this;
    }

    archive* m_archive;
    std::vector<char> m_buffer;
    // libarchive updates this count through the pointer given at opening.
    std::size_t m_used { 0 };
};

} // namespace ward::steam::testing
