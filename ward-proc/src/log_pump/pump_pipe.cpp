#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <limits>
#include <ward/proc/log_pump/line_assembler.h>
#include <ward/proc/log_pump/log_pump.h>
#include <ward/rt/log.h>
#include <ward/rt/unique_fd.h>
using ward::rt::UniqueFd;

namespace ward::proc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = "ward_proc::log_pump";

// The hand-over side of one reader: never waits, counts what it had to drop.
struct Offer {
    rt::MailboxSender<LogLine>& lines;
    std::string const& stream;
    std::uint64_t dropped { 0 };

    // False when the channel is closed and the reader must stop.
    bool operator()(std::string text)
    {
        if (dropped > 0) {
            LogLine notice { gap_notice(dropped, stream), std::chrono::system_clock::now() };
            switch (lines.try_send(std::move(notice))) {
            case rt::SendStatus::Sent: dropped = 0; break;
            case rt::SendStatus::Full:
                if (dropped < std::numeric_limits<std::uint64_t>::max())
                    ++dropped;
                return true;
            case rt::SendStatus::Closed: return false;
            }
        }
        switch (lines.try_send(LogLine { std::move(text), std::chrono::system_clock::now() })) {
        case rt::SendStatus::Sent: return true;
        case rt::SendStatus::Closed: return false;
        case rt::SendStatus::Full:
            rt::log::warn(target, "server log sink is not keeping up; dropping lines rather than stalling the child (a gap notice is written when it recovers)",
                { { "stream", stream } });
            dropped = 1;
            return true;
        }
        return true;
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

asio::awaitable<void> pump_pipe(UniqueFd pipe, rt::MailboxSender<LogLine> lines, std::string stream)
{
    asio::posix::stream_descriptor input { co_await asio::this_coro::executor, pipe.release() };
    LineAssembler assembler;
    Offer offer { lines, stream };
    auto on_line = [&](std::string text) { return offer(std::move(text)); };
    char buffer[8192];
    bool open = true;
    for (;;) {
        auto [ec, n] = co_await input.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (n > 0 && !assembler.feed({ buffer, n }, on_line)) {
            open = false;
            break;
        }
        if (ec == asio::error::eof) {
            open = assembler.finish(on_line);
            break;
        }
        if (ec) {
            // The line being assembled is dropped with the reader.
            rt::log::warn(target, "server log pipe read failed", { { "stream", stream }, { "error", ec.message() } });
            break;
        }
    }
    if (open && offer.dropped > 0) {
        // NB: a named value, not a temporary: g++ 12 destroys a temporary bound to a by-value coroutine parameter twice.
        LogLine notice { gap_notice(offer.dropped, stream), std::chrono::system_clock::now() };
        (void)co_await lines.send(std::move(notice));
    }
}

} // namespace ward::proc
