#pragma once

// server.log of one running server: appended through a 64 KiB buffer, rotated into numbered generations at its
// size cap. A failing rotation never loses the current evidence: the sink appends past the cap, and only at twice
// the cap truncates, with a notice of how much it discarded.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <ward/proc/log_pump/log_files.h>

namespace ward::proc {

/// The two settings of the server log, fixed at start-up.
struct ServerLogSettings {
    std::uint64_t size_cap { 10'485'760 };
    std::uint64_t keep { 10 };
};

/// The writer of one server.log. Owned by one pump; not thread-safe.
class ServerLogSink {
public:
    static constexpr std::size_t buffer_size = 65536;

    /// Creates the folder with its parents and opens server.log for appending.
    static ProcResult<ServerLogSink> open(std::filesystem::path dir, ServerLogSettings, std::shared_ptr<LogFileSystem> = posix_log_files());

    ServerLogSink(ServerLogSink&&) noexcept = default;
    ServerLogSink& operator=(ServerLogSink&&) noexcept = default;

    /// Appends the text and a line feed, rotating first when the line would take the file past the limit.
    ProcResult<void> append_line(std::string_view text);
    /// Writes the buffer out; with no open file there is nothing to flush.
    ProcResult<void> flush();
    /// Closes the file without a further flush.
    void close() { m_writer.reset(); }

    /// Whether appending a line of this many bytes only fills the buffer (no flush, no rotation, no file I/O),
    /// so that it may run on the runtime rather than the blocking pool.
    bool append_stays_in_memory(std::size_t text_size) const;

    std::uint64_t unflushed() const { return m_unflushed; }
    std::uint64_t size() const { return m_size; }
    std::uint64_t rotate_at() const { return m_rotate_at; }
    std::filesystem::path const& dir() const { return m_dir; }
    bool has_file() const { return m_writer != nullptr; }

private:
    ServerLogSink() = default;
    void rotate();
    ProcResult<void> rotate_files();
    void recover_from_failed_rotation(ProcError const&);
    std::filesystem::path generation(std::uint64_t n) const;

    std::shared_ptr<LogFileSystem> m_files;
    std::unique_ptr<LogFile> m_writer;
    std::string m_buffer;
    std::filesystem::path m_dir;
    std::uint64_t m_size_cap { 0 };
    std::uint64_t m_keep { 0 };
    std::uint64_t m_size { 0 };
    std::uint64_t m_unflushed { 0 };
    std::uint64_t m_rotate_at { 0 };
};

} // namespace ward::proc
