// A flooding server's log, through the launch path the application uses: its sink's buffer keeps to its size.
// Full chunks of lines landing on a part-full buffer used to grow it to twice its size, a room every flooding
// pump kept while its server ran; each flush writes the whole buffer, so the largest write shows the most it held.
#include "support/faulty_log_files.h"
#include "support/process_support.h"
#include "support/pump_end.h"
#include <ward/testing/eventually.h>
#include <ward/testing/temp_dir.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <ward/proc/log_pump/server_log_sink.h>
#include <ward/proc/process_backend.h>
#include <ward/rt/runtime.h>

namespace ward::proc {
namespace {

namespace asio = boost::asio;

TEST(SinkBuffer, a_flooding_server_s_log_is_written_in_blocks_no_larger_than_the_buffer)
{
    ward::testing::TempDir root { "sink-buffer" };
    ProcessBackendSettings settings;
    settings.log = { .size_cap = 10'485'760, .keep = 10 };
    settings.cgroup = CgroupUse::Off;
    // The disk is held while the server prints, so the writer finds full chunks waiting, however fast the machine.
    auto disk = std::make_shared<testing::FaultyLogFiles>();
    disk->stall_writes = true;
    settings.log_files = disk;
    rt::Runtime runtime { 2 };
    std::optional<ProcessBackend> backend { std::in_place, runtime.executor(), settings };
    auto const let_go = std::unique_ptr<testing::FaultyLogFiles, void (*)(testing::FaultyLogFiles*)> { disk.get(),
        [](testing::FaultyLogFiles* held) { held->release_stall(); } };
    auto run = [&](auto awaitable) { return asio::co_spawn(runtime.executor(), std::move(awaitable), asio::use_future).get(); };

    // About 100 bytes a line, as the flood benchmark prints: 20 MB, two rotations of the application's 10 MiB logs.
    LaunchSpec launch { .program = testing::helper(),
        .args = { "print-blocks", "200000", std::string(92, 'x') },
        .working_dir = "/",
        .log_dir = root.path };
    auto launched = run(backend->spawn(std::move(launch)));
    ASSERT_TRUE(launched) << launched.error().message();
    auto process = std::move(*launched);
    auto code = run(process->wait_exit());
    ASSERT_TRUE(code);
    disk->release_stall();
    ASSERT_TRUE(testing::pump_ended(std::move(process)));

    EXPECT_GT(disk->writes.load(), 2) << "the log was written";
    EXPECT_LE(disk->largest_write.load(), ServerLogSink::buffer_size) << "no flush carried more than the buffer's size";
}

} // namespace
} // namespace ward::proc
