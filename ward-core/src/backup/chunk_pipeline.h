#pragma once

// A large member's read on two threads: the caller inflates into a ring of a few buffers while a helper thread
// digests each filled buffer and hands it to the sink, so SHA-256 and the write overlap inflate (a deflate stream
// itself can only be inflated in order, on one thread). Memory is the ring: `slots` × `slot_bytes`.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <ward/core/error/core_error.h>

namespace ward::core::backup {

class ChunkPipeline {
public:
    static constexpr std::size_t slots = 8;
    static constexpr std::size_t slot_bytes = 262144;
    using Consume = std::function<CoreErrorOr<void>(std::span<unsigned char const> chunk)>;

    explicit ChunkPipeline(Consume consume);
    ~ChunkPipeline(); // Drops what is not consumed yet and joins the helper thread.
    ChunkPipeline(ChunkPipeline const&) = delete;
    ChunkPipeline& operator=(ChunkPipeline const&) = delete;

    /// The next empty buffer to fill (waits while every buffer is full), or the consumer's failure.
    CoreErrorOr<std::span<unsigned char>> acquire();
    /// Hands the first `size` bytes of the buffer `acquire` answered to the consumer.
    void submit(std::size_t size);
    /// Waits until every submitted buffer is consumed; the consumer's failure, if any.
    CoreErrorOr<void> finish();

private:
    void run();

    Consume m_consume;
    std::array<std::unique_ptr<unsigned char[]>, slots> m_buffers;
    std::array<std::size_t, slots> m_sizes {};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_submitted { 0 };
    std::size_t m_consumed { 0 };
    bool m_abandoned { false };
    std::optional<CoreError> m_failure;
    std::thread m_thread; // Last: it starts once everything above is in place.
};

} // namespace ward::core::backup
