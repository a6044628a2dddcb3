/*
 * Cuts a byte stream into lines, logs each one and, for standard output, keeps the recent ones as
 * a transcript. An unfinished line waits in m_pending for its newline, so finish must follow the
 * last feed.
 */
#include "log_targets.h"
#include <ward/rt/log.h>
#include <ward/steam/runner.h>
#include <ward/steam/text.h>

namespace ward::steam {

namespace {
}

void OutputSink::feed(std::string_view chunk)
{
    m_pending.append(chunk);
    std::size_t start = 0;
    for (;;) {
        auto newline = m_pending.find('\n', start);
        if (newline == std::string::npos)
            break;
        std::string_view line { m_pending.data() + start, newline - start };
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        handle(line);
        start = newline + 1;
    }
    m_pending.erase(0, start);
    // Bounds the memory when no newline comes: the long piece is handled as a line of its own.
    if (m_pending.size() > max_pending) {
        handle(m_pending);
        m_pending.clear();
    }
}

void OutputSink::finish()
{
    if (!m_pending.empty())
        handle(m_pending);
    m_pending.clear();
}

void OutputSink::handle(std::string_view raw)
{
    auto line = lossy_utf8(raw);
    if (m_stream == Stream::Stderr) {
        rt::log::warn(steamcmd_target, line);
        return;
    }
    rt::log::info(steamcmd_target, line);
    if (line.find("Update complete, launching") != std::string::npos)
        m_self_update_seen = true;
    m_transcript += line;
    m_transcript += '\n';
    if (m_transcript.size() - 1 >= transcript_cap) {
        // The cut falls on a newline, so the kept text starts with a whole line: keeping 4 of
        // "ab\ncd\nef\n" searches from 5 and leaves "ef\n".
        auto from = m_transcript.find('\n', m_transcript.size() - transcript_keep);
        m_transcript.erase(0, from == std::string::npos ? m_transcript.size() : from + 1);
        m_truncated = true;
    }
}

} // namespace ward::steam
