#include "log_pump/line_hand_over.h"

namespace ward::proc {

bool LineHandOver::take_room(LineChunk const& chunk)
{
    // An empty hand-over takes any chunk, so a single chunk over the byte bound (or a budget the other pumps
    // hold) cannot wedge it.
    if (m_chunks == 0) {
        m_share.take_anyway(chunk.footprint());
        return true;
    }
    return m_share.try_take(chunk.footprint());
}

void LineHandOver::queue(LineChunk& chunk)
{
    bool const was_empty = m_queue.empty();
    ++m_chunks;
    m_queue.push_back(std::move(chunk));
    if (m_spare.empty()) {
        chunk = LineChunk {};
        chunk.text.reserve(chunk_limit);
        chunk.ends.reserve(reserved_lines);
    } else {
        chunk = std::move(m_spare.back());
        m_spare.pop_back();
    }
    // The writer only ever waits on an empty queue, so only the first chunk needs to wake it.
    if (was_empty)
        m_ready.notify_one();
}

bool LineHandOver::try_put(LineChunk& chunk)
{
    std::lock_guard lock { m_mutex };
    if (!take_room(chunk))
        return false;
    queue(chunk);
    return true;
}

bool LineHandOver::offer(LineChunk& chunk)
{
    std::lock_guard lock { m_mutex };
    if (!m_queue.empty() && chunk.text.size() < chunk_limit / 2)
        return false;
    if (!take_room(chunk))
        return false;
    queue(chunk);
    return true;
}

void LineHandOver::put_waiting(LineChunk& chunk)
{
    std::unique_lock lock { m_mutex };
    // Room given back by this pump's writer wakes it; room another pump gives back is seen at the next wake-up
    // or, at the latest, once this pump's queue is empty.
    m_room.wait(lock, [&] { return take_room(chunk); });
    queue(chunk);
}

void LineHandOver::close()
{
    {
        std::lock_guard lock { m_mutex };
        m_closed = true;
    }
    m_ready.notify_one();
}

LineHandOver::Taken LineHandOver::take_all(std::vector<LineChunk>& out, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    std::unique_lock lock { m_mutex };
    auto ready = [&] { return !m_queue.empty() || m_closed; };
    if (deadline) {
        if (!m_ready.wait_until(lock, *deadline, ready))
            return Taken::Deadline;
    } else {
        m_ready.wait(lock, ready);
    }
    if (m_queue.empty())
        return Taken::Ended;
    // Swapping keeps both vectors' capacity: the queue reuses the writer's emptied batch.
    std::swap(out, m_queue);
    m_queue.clear();
    return Taken::Chunks;
}

void LineHandOver::recycle(LineChunk& chunk)
{
    {
        std::lock_guard lock { m_mutex };
        m_share.give_back(chunk.footprint());
        --m_chunks;
        if (m_spare.size() < spare_chunks && chunk.text.capacity() <= 2 * chunk_limit && chunk.ends.capacity() <= chunk_limit / 2) {
            chunk.clear();
            m_spare.push_back(std::move(chunk));
        }
    }
    chunk = LineChunk {};
    m_room.notify_one();
}

} // namespace ward::proc
