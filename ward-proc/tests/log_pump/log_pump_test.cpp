#include "support/faulty_log_files.h"
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <ward/proc/log_pump/log_pump.h>
#include <ward/rt/log.h>

namespace ward::proc {
namespace {

namespace asio = boost::asio;
using testing::FaultyLogFiles;
using ward::testing::read_text;
using ward::testing::TempDir;

std::vector<std::string> split_lines(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in { text };
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

struct Pipe {
    rt::UniqueFd read, write;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    void put(std::string_view text) { ASSERT_EQ(::write(write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size())); }
};

TEST(PumpPipe, a_full_channel_drops_and_counts_then_writes_the_gap_notice_first)
{
    asio::io_context context;
    auto [sender, receiver] = rt::make_mailbox<LogLine>(log_channel_capacity);
    for (std::size_t i = 0; i < log_channel_capacity; ++i)
        ASSERT_EQ(sender.try_send(LogLine { "filler", {} }), rt::SendStatus::Sent);
    Pipe pipe;
    rt::log::Capture capture;
    asio::co_spawn(context, pump_pipe(std::move(pipe.read), sender, "stdout"), asio::detached);
    pipe.put("d1\nd2\nd3\nd4\nd5\n");
    context.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(capture.events_for("ward_proc::log_pump").size(), 1u) << "one warning per dropping episode";
    while (receiver.try_recv()) { }
    pipe.put("through\n");
    pipe.write.reset();
    context.run();
    std::vector<std::string> received;
    while (auto line = receiver.try_recv())
        received.push_back(line->text);
    EXPECT_EQ(received, (std::vector<std::string> { "[ward-proc] dropped 5 stdout line(s): the log sink was not keeping up", "through" }));
}

TEST(PumpPipe, the_count_grows_while_even_the_notice_finds_no_room_and_is_sent_at_the_end)
{
    asio::io_context context;
    auto [sender, receiver] = rt::make_mailbox<LogLine>(log_channel_capacity);
    for (std::size_t i = 0; i < log_channel_capacity; ++i)
        ASSERT_EQ(sender.try_send(LogLine { "filler", {} }), rt::SendStatus::Sent);
    Pipe pipe;
    asio::co_spawn(context, pump_pipe(std::move(pipe.read), std::move(sender), "stderr"), asio::detached);
    pipe.put("a\nb\nc\n");
    pipe.write.reset();
    context.run_for(std::chrono::milliseconds(50));
    // The reader now waits for room for its final notice.
    (void)receiver.try_recv();
    context.run();
    std::string last;
    while (auto line = receiver.try_recv())
        last = line->text;
    EXPECT_EQ(last, "[ward-proc] dropped 3 stderr line(s): the log sink was not keeping up");
}

struct PumpRun {
    asio::io_context context;
    std::shared_ptr<rt::LatestSender<bool>> ended = std::make_shared<rt::LatestSender<bool>>(false);
    OutputBroadcast broadcast = std::make_shared<rt::BroadcastSender<LogLine>>(output_broadcast_capacity);
};

TEST(RunLogPump, lines_lost_to_a_failing_sink_are_noted_before_the_next_line)
{
    TempDir dir { "pump-sinkfail" };
    auto files = std::make_shared<FaultyLogFiles>();
    auto sink = ServerLogSink::open(dir.path, { .size_cap = 1 << 20, .keep = 2 }, files);
    ASSERT_TRUE(sink);
    // A lost file makes every append fail until a reopen succeeds.
    files->fail_rename = true;
    files->fail_open = true;
    ASSERT_TRUE(sink->append_line("before"));
    PumpRun run;
    auto [sender, receiver] = rt::make_mailbox<LogLine>(log_channel_capacity);
    auto subscriber = run.broadcast->subscribe();
    asio::co_spawn(run.context, run_log_pump(std::move(receiver), run.broadcast, std::move(*sink), run.ended), asio::detached);
    // Force the sink to lose its file: a line long enough to pass the cap.
    ASSERT_EQ(sender.try_send(LogLine { std::string(1 << 20, 'x'), {} }), rt::SendStatus::Sent);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(sender.try_send(LogLine { "lost " + std::to_string(i), {} }), rt::SendStatus::Sent);
    ASSERT_EQ(sender.try_send(LogLine { gap_notice(3, "stdout"), {} }), rt::SendStatus::Sent);
    run.context.run_for(std::chrono::milliseconds(100));
    files->fail_rename = false;
    files->fail_open = false;
    ASSERT_EQ(sender.try_send(LogLine { "recovered", {} }), rt::SendStatus::Sent);
    { auto done = std::move(sender); }
    run.context.run();
    auto current = split_lines(read_text(dir.path / "server.log"));
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(current[0], "[ward-proc] could not confirm 9 source line(s) reached disk before the sink recovered");
    EXPECT_EQ(current[1], "recovered");
    EXPECT_TRUE(run.ended->current());
    int seen = 0;
    while (auto item = subscriber.try_recv())
        seen += std::holds_alternative<LogLine>(*item);
    EXPECT_EQ(seen, 8) << "subscribers see every line, whatever the sink does";
}

TEST(RunLogPump, an_idle_pump_flushes_on_its_tick)
{
    TempDir dir { "pump-tick" };
    auto sink = ServerLogSink::open(dir.path, {});
    ASSERT_TRUE(sink);
    PumpRun run;
    auto [sender, receiver] = rt::make_mailbox<LogLine>(log_channel_capacity);
    asio::co_spawn(run.context, run_log_pump(std::move(receiver), nullptr, std::move(*sink), run.ended, PumpTiming { .flush_period = std::chrono::milliseconds(20) }),
        asio::detached);
    ASSERT_EQ(sender.try_send(LogLine { "buffered", {} }), rt::SendStatus::Sent);
    std::thread runner { [&] { run.context.run_for(std::chrono::milliseconds(300)); } };
    std::string text;
    for (int i = 0; i < 50 && text.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = read_text(dir.path / "server.log");
    }
    EXPECT_EQ(text, "buffered\n");
    runner.join();
    EXPECT_FALSE(run.ended->current()) << "a sender is still open";
}

} // namespace
} // namespace ward::proc
