#pragma once

// A streaming ZIP writer over an already open file (minizip underneath): members are deflated at level 6 as they
// are written, each with the earliest DOS time and, when asked, large-file records. Nothing is buffered beyond
// the deflate window; finish() writes the central directory.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <ward/core/error/core_error.h>

namespace ward::core::backup {

class ZipWriter {
public:
    /// Writes onto `fd` from its current position; the caller keeps ownership of the descriptor.
    static CoreErrorOr<ZipWriter> over(int fd, std::filesystem::path const& path);
    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) = delete;
    ~ZipWriter();

    CoreErrorOr<void> begin_entry(std::string const& name, bool large_file);
    CoreErrorOr<void> write(void const* data, std::size_t length);
    CoreErrorOr<void> end_entry();
    /// Writes the central directory. The writer is finished afterwards whatever the outcome.
    CoreErrorOr<void> finish();

    struct Stream;

private:
    ZipWriter() = default;
    CoreError failure(int code) const;

    std::unique_ptr<Stream> m_stream;
    void* m_zip { nullptr };
    std::filesystem::path m_path;
};

} // namespace ward::core::backup
