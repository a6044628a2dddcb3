#include "log_pump/saturating_add.h"
#include "log_targets.h"
#include <cassert>
#include <fmt/format.h>
#include <limits>
#include <ward/proc/log_pump/server_log_sink.h>
#include <ward/rt/error.h>
#include <ward/rt/log.h>

namespace ward::proc {

namespace {

std::uint64_t twice(std::uint64_t value) { return saturating_add(value, value); }

} // namespace

ProcResult<ServerLogSink> ServerLogSink::open(std::filesystem::path dir, ServerLogSettings settings, std::shared_ptr<LogFileSystem> files)
{
    ServerLogSink sink;
    sink.m_files = std::move(files);
    sink.m_dir = std::move(dir);
    sink.m_size_cap = settings.size_cap;
    sink.m_keep = settings.keep;
    sink.m_rotate_at = settings.size_cap;
    sink.m_buffer.reserve(buffer_size);
    if (auto made = sink.m_files->create_directories(sink.m_dir); !made)
        return std::unexpected(made.error());
    auto file = sink.m_files->open(sink.m_dir / "server.log", LogOpen::Append);
    if (!file)
        return std::unexpected(file.error());
    auto size = (*file)->size();
    if (!size)
        return std::unexpected(size.error());
    sink.m_writer = std::move(*file);
    sink.m_size = *size;
    return sink;
}

std::filesystem::path ServerLogSink::generation(std::uint64_t n) const { return m_dir / fmt::format("{}.{}.log", "server", n); }

ProcResult<void> ServerLogSink::make_room(std::size_t bytes)
{
    if (!m_refusing && m_buffer.size() + bytes <= buffer_size)
        return {};
    // Past its size the buffer would grow to twice it and keep that room while the server runs (a chunk of lines
    // landing on a part-full buffer did so in every flooding pump): what it holds is written first. A write that
    // fails keeps it there, and the buffer takes text up to its ceiling as before; the next flush reports it.
    if (!m_refusing && m_buffer.size() + bytes <= buffer_ceiling) {
        if (!m_buffer.empty())
            (void)flush();
        return {};
    }
    // Writes have been failing: keep what the buffer holds for the next attempt, but hold no more. Once a text was
    // refused, every later one is too until a flush gets through, even where a partial write left room: the
    // caller's notice of the refused lines must be followed by the lines after them, not by another gap.
    auto flushed = flush();
    m_refusing = !flushed;
    return flushed;
}

// The text is in the buffer, so it is kept however the flush it sets off ends: a failed flush leaves it there for
// the next one, and the caller must not count it as lost.
KeptText ServerLogSink::flush_when_full()
{
    if (m_unflushed < buffer_size)
        return {};
    return KeptText { flush() };
}

ProcResult<KeptText> ServerLogSink::append_line(std::string_view text)
{
    std::uint64_t need = static_cast<std::uint64_t>(text.size()) + 1;
    // An empty file is never rotated, so a single line longer than the cap is written whole. Without a file (a
    // reopen failed) every append tries again, or the log would stay lost for the rest of the server's life.
    if (!m_writer || (m_size > 0 && saturating_add(m_size, need) > m_rotate_at))
        rotate();
    if (!m_writer)
        return std::unexpected(ProcError::io("server log handle missing after rotation", 0));
    TRY_VOID(make_room(text.size() + 1));
    m_buffer.append(text);
    m_buffer.push_back('\n');
    m_size = saturating_add(m_size, need);
    m_unflushed = saturating_add(m_unflushed, need);
    return flush_when_full();
}

bool ServerLogSink::fits_without_rotation(std::size_t bytes) const
{
    return m_writer && saturating_add(m_size, bytes) <= m_rotate_at;
}

ProcResult<KeptText> ServerLogSink::append_lines(std::string_view lines)
{
    assert(fits_without_rotation(lines.size()));
    TRY_VOID(make_room(lines.size()));
    m_buffer.append(lines);
    m_size = saturating_add(m_size, lines.size());
    m_unflushed = saturating_add(m_unflushed, lines.size());
    return flush_when_full();
}

ProcResult<void> ServerLogSink::flush()
{
    if (!m_writer)
        return {};
    std::string_view rest { m_buffer };
    auto written = m_writer->write_all(rest);
    // What did reach the file leaves the buffer; the rest stays for the next attempt.
    m_buffer.erase(0, m_buffer.size() - rest.size());
    if (!written)
        return std::unexpected(written.error());
    m_unflushed = 0;
    m_refusing = false;
    return {};
}

void ServerLogSink::rotate()
{
    if (m_writer) {
        if (auto flushed = flush(); !flushed) {
            rt::log::warn(pump_target, "log flush before rotation failed; retaining buffered evidence and appending",
                { { "error", proc_error_text(flushed.error()) }, { "dir", m_dir.string() }, { "size", m_size } });
            m_rotate_at = twice(m_size_cap);
            return;
        }
        m_writer.reset();
    }
    if (!m_reopen_pending) {
        if (auto shifted = shift_generations(); !shifted) {
            recover_from_failed_rotation(shifted.error());
            return;
        }
        m_reopen_pending = true;
    }
    // The generations have moved up: from here on only the open is retried, never the shift.
    auto file = m_files->open(m_dir / "server.log", LogOpen::Append);
    if (!file) {
        if (!m_rotation_failing)
            rt::log::warn(pump_target, "could not open server.log again after rotation; lines fail until it opens",
                { { "error", proc_error_text(file.error()) }, { "dir", m_dir.string() } });
        m_rotation_failing = true;
        return;
    }
    auto size = (*file)->size();
    m_writer = std::move(*file);
    m_reopen_pending = false;
    m_rotation_failing = false;
    m_size = size ? *size : 0;
    m_unflushed = 0;
    m_rotate_at = m_size_cap;
}

ProcResult<void> ServerLogSink::shift_generations()
{
    auto const current = m_dir / "server.log";
    if (!m_shift_next)
        m_shift_next = m_keep;
    for (;;) {
        auto const n = *m_shift_next;
        if (n == 0) {
            if (TRY(m_files->exists(current))) {
                if (m_keep > 0)
                    TRY_VOID(m_files->rename(current, generation(1)));
                else
                    TRY_VOID(m_files->remove(current));
            }
            break;
        }
        if (n == m_keep) {
            if (TRY(m_files->exists(generation(n))))
                TRY_VOID(m_files->remove(generation(n)));
        } else if (TRY(m_files->exists(generation(n)))) {
            TRY_VOID(m_files->rename(generation(n), generation(n + 1)));
        }
        // Each step is recorded once done, so a retry resumes here rather than moving a generation twice.
        m_shift_next = n - 1;
    }
    m_shift_next.reset();
    return {};
}

void ServerLogSink::recover_from_failed_rotation(ProcError const& error)
{
    auto const current = m_dir / "server.log";
    if (m_size >= twice(m_size_cap)) {
        auto discarded = m_size;
        rt::log::warn(pump_target, "log rotation still failing at the overshoot ceiling; truncating the current log",
            { { "error", proc_error_text(error) }, { "dir", m_dir.string() }, { "discarded", discarded } });
        auto file = m_files->open(current, LogOpen::Truncate);
        if (!file)
            return; // The append that follows reports the missing file.
        m_writer = std::move(*file);
        m_size = 0;
        m_unflushed = 0;
        m_rotate_at = m_size_cap;
        auto notice = fmt::format("{} server.log rotation kept failing; discarded {} bytes\n", "[ward-proc]", discarded);
        m_buffer.append(notice);
        m_size = notice.size();
        m_unflushed = notice.size();
        if (auto flushed = flush(); !flushed)
            rt::log::warn(pump_target, "gap notice flush failed; retaining it for the periodic retry",
                { { "error", proc_error_text(flushed.error()) }, { "dir", m_dir.string() } });
        return;
    }
    if (!m_rotation_failing)
        rt::log::warn(pump_target, "log rotation failed; appending past the size cap so the log survives the failure",
            { { "error", proc_error_text(error) }, { "dir", m_dir.string() }, { "size", m_size } });
    m_rotation_failing = true;
    m_rotate_at = twice(m_size_cap);
    m_unflushed = 0;
    auto file = m_files->open(current, LogOpen::Append);
    if (!file)
        return;
    auto size = (*file)->size();
    if (!size)
        return;
    m_writer = std::move(*file);
    m_size = *size;
}

} // namespace ward::proc
