#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <poll.h>
#include <span>
#include <unistd.h>
#include <ward/proc/log_pump/line_assembler.h>
#include <ward/rt/error.h>
#include <ward/rt/log.h>
#include <ward/rt/unique_fd.h>
using ward::rt::UniqueFd;
#include "log_pump/drop_warnings.h"
#include "log_pump/pump_threads.h"
#include "log_pump/saturating_add.h"
#include "log_targets.h"

namespace ward::proc {

namespace {

constexpr std::size_t read_size = 65536;
// NB: 1 MiB is Linux's default /proc/sys/fs/pipe-max-size for unprivileged processes. A larger pipe lets the
// child print on through a moment in which the reader is not scheduled.
constexpr int pipe_size = 1 << 20;
constexpr int retry_ms = 20;

// One stream's side of the reader: it never waits on the hand-over, and counts what it had to drop.
struct PipeStream {
    UniqueFd fd;
    std::string_view name;
    LineHandOver& hand_over;
    DropWarnings warnings;
    LineAssembler assembler {};
    LineChunk chunk {};
    std::uint64_t dropped { 0 };
    std::chrono::system_clock::time_point now {};

    bool on_line(std::string_view line)
    {
        if (dropped > 0) {
            // The chunk is held until there is room again; every later line is dropped until then, so the gap
            // notice stands exactly where the gap is.
            if (dropped < std::numeric_limits<std::uint64_t>::max())
                ++dropped;
            return true;
        }
        if (!chunk.empty() && chunk.text.size() + line.size() + 1 > LineHandOver::chunk_limit && !hand_over.try_put(chunk)) {
            warnings.episode_started(name);
            dropped = 1;
            return true;
        }
        chunk.add(line);
        chunk.time = now;
        return true;
    }

    // While dropping, the whole lines of a read are only counted, as on_line would count them, without being cut
    // and checked: a flood costs a scan for line feeds. What follows the last line feed is left to the assembler.
    std::string_view skip_whole_lines(std::string_view bytes)
    {
        auto const last = bytes.rfind('\n');
        if (last == std::string_view::npos)
            return bytes;
        auto const lines = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(last) + 1, '\n'));
        dropped = saturating_add(dropped, lines);
        return bytes.substr(last + 1);
    }

    // After each read: the chunk goes over when the writer is ready for it and there is room, and a gap notice
    // opens the next one. `Held`: the stream was not read this time, so nothing more is coming to fill its chunk;
    // it goes over whenever there is room, or its lines would wait for the other stream to fall silent.
    enum class Offer { AfterRead, Held };
    void offer(Offer when = Offer::AfterRead)
    {
        if (chunk.empty())
            return;
        if (!(when == Offer::Held ? hand_over.try_put(chunk) : hand_over.offer(chunk)))
            return;
        if (dropped > 0) {
            chunk.add_gap_notice(dropped, name);
            chunk.time = std::chrono::system_clock::now();
            warnings.episode_noted(dropped);
            dropped = 0;
            (void)hand_over.try_put(chunk);
        }
    }

    void finish()
    {
        now = std::chrono::system_clock::now();
        assembler.finish([this](std::string_view line) { return on_line(line); });
        if (!chunk.empty())
            hand_over.put_waiting(chunk);
        if (dropped > 0) {
            chunk.add_gap_notice(dropped, name);
            chunk.time = now;
            warnings.episode_noted(dropped);
            dropped = 0;
            hand_over.put_waiting(chunk);
        }
        warnings.finish(name);
    }

    // False once the stream has ended.
    bool read(std::span<char> buffer)
    {
        for (;;) {
            auto n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n > 0) {
                now = std::chrono::system_clock::now();
                std::string_view bytes { buffer.data(), static_cast<std::size_t>(n) };
                if (dropped > 0 && !assembler.mid_line())
                    bytes = skip_whole_lines(bytes);
                assembler.feed(bytes, [this](std::string_view line) { return on_line(line); });
                offer();
                return true;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return true;
            if (n < 0)
                rt::log::warn(pump_target, "server log pipe read failed", { { "stream", name }, { "error", rt::errno_text(errno) } });
            return false;
        }
    }
};

} // namespace

std::string gap_notice(std::uint64_t count, std::string_view stream)
{
    return fmt::format("{} dropped {} {} line(s): the log sink was not keeping up", "[ward-proc]", count, stream);
}

std::uint64_t line_weight(std::string_view text)
{
    constexpr std::string_view head = "[ward-proc] dropped ";
    if (!text.starts_with(head))
        return 1;
    text.remove_prefix(head.size());
    auto space = text.find(' ');
    if (space == std::string_view::npos)
        return 1;
    auto digits = text.substr(0, space);
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return 1;
    std::uint64_t count = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return 1;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (count > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return 1;
        count = count * 10 + digit;
    }
    auto rest = text.substr(space + 1);
    if (!rest.starts_with("stdout line(s):") && !rest.starts_with("stderr line(s):"))
        return 1;
    return count;
}

void read_pipes(UniqueFd stdout_pipe, UniqueFd stderr_pipe, int stop_fd, LineHandOver& hand_over, PumpTiming timing)
{
    std::array streams { PipeStream { std::move(stdout_pipe), "stdout", hand_over, DropWarnings { timing.drop_warning_period } },
        PipeStream { std::move(stderr_pipe), "stderr", hand_over, DropWarnings { timing.drop_warning_period } } };
    for (auto& stream : streams)
        if (stream.fd)
            (void)::fcntl(stream.fd.get(), F_SETPIPE_SZ, pipe_size); // Best effort: the default size still works.
    auto buffer = std::make_unique<char[]>(read_size);
    for (;;) {
        std::array<pollfd, 3> fds {};
        std::array<PipeStream*, 2> polled {};
        nfds_t count = 0;
        for (auto& stream : streams)
            if (stream.fd) {
                polled[count] = &stream;
                fds[count++] = { .fd = stream.fd.get(), .events = POLLIN, .revents = 0 };
            }
        if (count == 0)
            break;
        auto const pipes = count;
        if (stop_fd >= 0)
            fds[count++] = { .fd = stop_fd, .events = POLLIN, .revents = 0 };
        // A chunk held back by a full hand-over is offered again shortly, even when the server falls silent.
        bool const holding = !streams[0].chunk.empty() || !streams[1].chunk.empty();
        auto ready = ::poll(fds.data(), count, holding ? retry_ms : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            rt::log::warn(pump_target, "server log pipe poll failed", { { "error", rt::errno_text(errno) } });
            break;
        }
        if (ready == 0) {
            for (auto& stream : streams)
                stream.offer();
            continue;
        }
        if (pipes < count && fds[pipes].revents != 0) {
            // The backend is going away; the server may outlive it. What is in the pipes now is still taken,
            // up to a pipe's worth, so that a stop loses nothing that was printed before it.
            for (auto& stream : streams)
                for (int reads = 0; stream.fd && reads < pipe_size / static_cast<int>(read_size); ++reads) {
                    pollfd one { .fd = stream.fd.get(), .events = POLLIN, .revents = 0 };
                    if (::poll(&one, 1, 0) != 1 || !stream.read({ buffer.get(), read_size }))
                        break;
                }
            break;
        }
        std::array<bool, 2> was_read {};
        for (nfds_t i = 0; i < pipes; ++i) {
            if (fds[i].revents == 0)
                continue;
            was_read[static_cast<std::size_t>(polled[i] - streams.data())] = true;
            if (!polled[i]->read({ buffer.get(), read_size }))
                polled[i]->fd.reset();
        }
        for (std::size_t s = 0; s < streams.size(); ++s)
            if (!was_read[s])
                streams[s].offer(PipeStream::Offer::Held);
    }
    for (auto& stream : streams)
        stream.finish();
    hand_over.close();
}

} // namespace ward::proc
