#include <ward/proc/log_pump/line_assembler.h>

#include <fmt/format.h>

namespace ward::proc {

std::string truncation_mark() { return fmt::format(" \u2026[truncated: line exceeded {} bytes]", line_limit); }

std::string to_valid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    append_valid_utf8(out, bytes);
    return out;
}

void append_valid_utf8(std::string& out, std::string_view bytes)
{
    auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
    auto const n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs are the common case: copy them in one go.
        std::size_t run = i;
        while (run < n && p[run] < 0x80)
            ++run;
        if (run > i) {
            out.append(bytes.data() + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = p[i];
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            if (c == 0xED)
                high = 0x9F; // No surrogates.
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            if (c == 0xF4)
                high = 0x8F;
        }
        std::size_t valid = 0;
        if (length > 0) {
            valid = 1;
            while (valid < length && i + valid < n) {
                unsigned char b = p[i + valid];
                unsigned char lo = valid == 1 ? low : 0x80, hi = valid == 1 ? high : 0xBF;
                if (b < lo || b > hi)
                    break;
                ++valid;
            }
        }
        if (length > 0 && valid == length) {
            out.append(bytes.data() + i, length);
            i += length;
        } else {
            // A maximal invalid prefix becomes one replacement character.
            out.append("\xEF\xBF\xBD");
            i += valid > 0 ? valid : 1;
        }
    }
}

namespace {

bool is_ascii(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

} // namespace

bool LineAssembler::feed(std::string_view bytes, OnLine const& on_line)
{
    while (!bytes.empty()) {
        auto lf = bytes.find('\n');
        auto take = lf == std::string_view::npos ? bytes.size() : lf + 1;
        auto chunk = bytes.substr(0, take);
        bytes.remove_prefix(take);
        // The common case: a whole line within this read, under the limit, handed over from the read buffer.
        if (!m_started && lf != std::string_view::npos && chunk.size() <= line_limit) {
            if (!complete(chunk, on_line))
                return false;
            continue;
        }
        m_started = true;
        // The line feed counts against the limit, so a line of exactly the limit is marked too.
        auto room = line_limit - std::min(line_limit, m_line.size());
        if (chunk.size() > room) {
            m_truncated = true;
            m_line.append(chunk.substr(0, room));
        } else {
            m_line.append(chunk);
        }
        if (lf != std::string_view::npos) {
            auto done = complete(m_line, on_line);
            m_line.clear();
            m_started = false;
            m_truncated = false;
            if (!done)
                return false;
        }
    }
    return true;
}

bool LineAssembler::finish(OnLine const& on_line)
{
    if (!m_started)
        return true;
    auto done = complete(m_line, on_line);
    m_line.clear();
    m_started = false;
    m_truncated = false;
    return done;
}

bool LineAssembler::complete(std::string_view raw, OnLine const& on_line)
{
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r'))
        raw.remove_suffix(1);
    if (!m_truncated && is_ascii(raw))
        return on_line(raw);
    m_text.clear();
    append_valid_utf8(m_text, raw);
    if (m_truncated)
        m_text += truncation_mark();
    return on_line(m_text);
}

} // namespace ward::proc
