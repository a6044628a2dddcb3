#include <gtest/gtest.h>
#include <string>
#include "backup/chunk_pipeline.h"

using namespace ward::core;
using namespace ward::core::backup;

namespace {

// Fills and submits `chunks` buffers of distinct sizes and bytes; answers what was produced, or stops at a failure.
CoreErrorOr<std::string> produce(ChunkPipeline& pipeline, std::size_t chunks)
{
    std::string produced;
    for (std::size_t i = 0; i < chunks; ++i) {
        auto buffer = pipeline.acquire();
        if (!buffer)
            return fail(std::move(buffer).error());
        std::size_t const size = 1 + (i * 7919) % buffer->size();
        for (std::size_t at = 0; at < size; ++at)
            (*buffer)[at] = static_cast<unsigned char>('a' + (i + at) % 26);
        produced.append(reinterpret_cast<char const*>(buffer->data()), size);
        pipeline.submit(size);
    }
    return produced;
}

} // namespace

TEST(ChunkPipeline, the_consumer_sees_every_chunk_whole_and_in_order)
{
    std::string consumed;
    ChunkPipeline pipeline { [&](std::span<unsigned char const> chunk) -> CoreErrorOr<void> {
        consumed.append(reinterpret_cast<char const*>(chunk.data()), chunk.size());
        return {};
    } };
    auto produced = produce(pipeline, 10 * ChunkPipeline::slots + 3);
    ASSERT_TRUE(produced);
    ASSERT_TRUE(pipeline.finish());
    EXPECT_EQ(consumed, *produced);
}

// A failing write must stop the inflate side, not be lost behind the buffers still queued.
TEST(ChunkPipeline, a_consumer_failure_reaches_the_producer)
{
    std::size_t calls = 0;
    ChunkPipeline pipeline { [&](std::span<unsigned char const>) -> CoreErrorOr<void> {
        if (++calls == 3)
            return fail(CoreError::io_errno(ENOSPC));
        return {};
    } };
    auto produced = produce(pipeline, 1000);
    auto finished = pipeline.finish();
    ASSERT_FALSE(finished);
    EXPECT_TRUE(finished.error().has_cause(ErrorCause::DiskFull)) << finished.error().text();
    ASSERT_FALSE(produced) << "the producer went on after the consumer failed";
    EXPECT_EQ(calls, 3u);
}
