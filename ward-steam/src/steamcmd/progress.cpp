/*
 * Turns the progress lines that SteamCMD writes to its console log into SteamProgress values. A
 * follower remembers how far it has read, and each poll takes the next block, joins it to any
 * unfinished line and parses the lines that are now complete. Lines that do not match are ignored,
 * and overlong ones are dropped to bound memory. The offset, the pending text and the skipping
 * flag change together, so one follower must not be polled from two threads at once.
 */
#include "file_size.h"
#include <ward/rt/text.h>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/rt/unique_fd.h>
#include <ward/steam/progress.h>
#include <ward/steam/text.h>

namespace ward::steam {

namespace {

// The whole text must be a number from 0 to 100. The finite check is needed because from_chars
// also accepts "nan", which would slip through both range comparisons.
std::optional<float> parse_percent(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    float value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc {} || end != text.data() + text.size() || !std::isfinite(value) || value < 0.0f || value > 100.0f)
        return std::nullopt;
    return value;
}

SteamStage stage_of(std::string_view word)
{
    if (word == "downloading")
        return SteamStage::Downloading;
    if (word == "verifying")
        return SteamStage::Verifying;
    if (word == "preallocating")
        return SteamStage::Preallocating;
    if (word == "committing")
        return SteamStage::Committing;
    return SteamStage::Other;
}

std::string_view first_word(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && whitespace_length(text.substr(i)) == 0)
        ++i;
    return text.substr(0, i);
}

} // namespace

// For "Update state (0x61) downloading, progress: 12.50 (1250 / 10000)" the result is Downloading,
// 12.5, 1250 and 10000. Text before the opener, such as a timestamp, is ignored; any missing piece
// gives an empty result.
std::optional<SteamProgress> parse_progress_line(std::string_view line)
{
    constexpr std::string_view opener = "Update state (";
    auto at = line.find(opener);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto after = line.substr(at + opener.size());
    auto close = after.find(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    // Moving past the state's own parentheses keeps them from being taken for those around the
    // byte counts.
    after = after.substr(close + 1);
    auto marker = after.find("progress:");
    if (marker == std::string_view::npos)
        return std::nullopt;

    auto stage_text = trim(after.substr(0, marker));
    while (!stage_text.empty() && stage_text.back() == ',')
        stage_text.remove_suffix(1);
    auto word = first_word(stage_text);
    if (word.empty())
        return std::nullopt;

    auto rest = trim(after.substr(marker + std::string_view { "progress:" }.size()));
    auto paren = rest.find('(');
    if (paren == std::string_view::npos)
        return std::nullopt;
    auto pct = parse_percent(trim(rest.substr(0, paren)));
    if (!pct)
        return std::nullopt;

    auto counts = trim(rest.substr(paren + 1));
    while (!counts.empty() && counts.back() == ')')
        counts.remove_suffix(1);
    auto slash = counts.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    // Zero is a valid count on either side, so a user of the result must not divide by the total
    // unchecked.
    auto downloaded = rt::parse_u64(trim(counts.substr(0, slash)));
    auto total = rt::parse_u64(trim(counts.substr(slash + 1)));
    if (!downloaded || !total)
        return std::nullopt;
    return SteamProgress { stage_of(word), *pct, *downloaded, *total };
}

namespace {

} // namespace

// Starting at the current size hides lines of earlier runs; a log whose size cannot be read starts
// at 0. m_offset is computed from m_log, so m_log has to be declared first in the class.
ConsoleLogFollower::ConsoleLogFollower(std::filesystem::path log)
    : m_log(std::move(log))
    , m_offset(size_of(m_log).value_or(0))
{
}

// Completes a line whose beginning may have arrived in earlier polls. The pending text is cleared
// even when the line is too long, so the next line starts empty.
void ConsoleLogFollower::take_line(std::string_view bytes, std::vector<SteamProgress>& found)
{
    if (m_pending.size() + bytes.size() <= max_line) {
        m_pending.append(bytes);
        if (auto progress = parse_progress_line(lossy_utf8(m_pending)))
            found.push_back(*progress);
    }
    m_pending.clear();
}

// Reads at most max_line bytes per call, leaving a longer backlog for later polls. The log is
// reopened each time, so a replaced file is picked up, and a failed open or read yields nothing
// and keeps the offset for the next try.
std::vector<SteamProgress> ConsoleLogFollower::poll()
{
    std::vector<SteamProgress> found;
    rt::UniqueFd fd { ::open(m_log.c_str(), O_RDONLY | O_CLOEXEC) };
    if (!fd)
        return found;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return found;
    auto const size = static_cast<std::uint64_t>(st.st_size);
    if (size < m_offset) {
        // SteamCMD started a new log.
        m_pending.clear();
        m_skipping = false;
        m_offset = 0;
    }
    if (size == m_offset)
        return found;
    std::string buffer(max_line, '\0');
    ssize_t n = -1;
    do
        n = ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(m_offset));
    while (n < 0 && errno == EINTR);
    fd.reset();
    if (n <= 0)
        return found;
    // Advances over the whole block, even if it ends in mid-line: the rest is kept in m_pending or
    // deliberately skipped, and must not be read again.
    m_offset += static_cast<std::uint64_t>(n);
    std::string_view bytes { buffer.data(), static_cast<std::size_t>(n) };

    while (!bytes.empty()) {
        if (m_skipping) {
            auto newline = bytes.find('\n');
            if (newline == std::string_view::npos)
                return found;
            bytes.remove_prefix(newline + 1);
            m_skipping = false;
            continue;
        }
        auto newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            // An unfinished line over the limit is thrown away, and m_skipping makes this and
            // later polls discard its remainder up to the newline. Otherwise its tail would be
            // parsed as a line of its own.
            if (m_pending.size() + bytes.size() > max_line) {
                m_pending.clear();
                m_skipping = true;
            } else {
                m_pending.append(bytes);
            }
            return found;
        }
        take_line(bytes.substr(0, newline), found);
        bytes.remove_prefix(newline + 1);
    }
    return found;
}

} // namespace ward::steam
