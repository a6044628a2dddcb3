#pragma once

// server.log of one running server: appended through a 256 KiB buffer, rotated into numbered generations at its
// size cap. A failing rotation never loses the current evidence: the sink appends past the cap, and only at twice
// the cap truncates, with a notice of how much it discarded. A rotation that failed midway is resumed where it
// stopped, so no generation is ever shifted (or deleted) twice for one rotation.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <ward/proc/log_pump/log_files.h>

namespace ward::proc {

/// The two settings of the server log, fixed at start-up.
struct ServerLogSettings {
    std::uint64_t size_cap { 10'485'760 };
    std::uint64_t keep { 10 };
};

/// An appended text the sink kept: in the file, or in its buffer until a flush gets through. `flush` is the outcome
/// of the flush the append set off, when it set one off; a failed one leaves the text buffered.
struct KeptText {
    std::optional<ProcResult<void>> flush;
};

/// The writer of one server.log. Owned by one pump; not thread-safe.
class ServerLogSink {
public:
    static constexpr std::size_t buffer_size = 256 * 1024;
    /// While writes fail, the buffer keeps what it holds up to this size and refuses further lines until a flush
    /// gets through.
    static constexpr std::size_t buffer_ceiling = 4 * buffer_size;

    /// Creates the folder with its parents and opens server.log for appending.
    static ProcResult<ServerLogSink> open(std::filesystem::path dir, ServerLogSettings, std::shared_ptr<LogFileSystem> = posix_log_files());

    ServerLogSink(ServerLogSink&&) noexcept = default;
    ServerLogSink& operator=(ServerLogSink&&) noexcept = default;

    /// Appends the text and a line feed, rotating first when the line would take the file past the limit. An error
    /// means the text was not kept (no file, or the buffer at its ceiling while writes fail); a failed flush of a
    /// kept text is no error.
    ProcResult<KeptText> append_line(std::string_view text);
    /// Appends complete lines (each ended by a line feed) at once; only when `fits_without_rotation` said so. Kept
    /// or not kept as `append_line`.
    ProcResult<KeptText> append_lines(std::string_view lines);
    /// Whether this many bytes can be appended to the current file without a rotation.
    bool fits_without_rotation(std::size_t bytes) const;
    /// Writes the buffer out; with no open file there is nothing to flush.
    ProcResult<void> flush();
    /// Closes the file without a further flush.
    void close() { m_writer.reset(); }

    std::uint64_t unflushed() const { return m_unflushed; }
    std::uint64_t size() const { return m_size; }
    std::uint64_t rotate_at() const { return m_rotate_at; }
    std::filesystem::path const& dir() const { return m_dir; }
    bool has_file() const { return m_writer != nullptr; }

private:
    ServerLogSink() = default;
    void rotate();
    ProcResult<void> shift_generations();
    ProcResult<void> make_room(std::size_t bytes);
    KeptText flush_when_full();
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
    // The next step of a rotation that stopped midway: the generation to move up next (m_keep: delete the
    // oldest; 0: server.log itself). Empty when no shift is under way.
    std::optional<std::uint64_t> m_shift_next;
    // The generations were shifted but server.log could not be opened again: only the open is retried.
    bool m_reopen_pending { false };
    bool m_rotation_failing { false }; // Warned once per failing stretch, not once per retry.
    bool m_refusing { false }; // A text was refused at the ceiling and no flush has got through since.
};

} // namespace ward::proc
