#pragma once

// A log file system over the real one whose operations fail or stall on request.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <ward/proc/log_pump/log_files.h>

namespace ward::proc::testing {

class FaultyLogFiles final : public LogFileSystem, public std::enable_shared_from_this<FaultyLogFiles> {
public:
    std::atomic<bool> fail_rename { false };
    std::atomic<bool> fail_open { false };
    std::atomic<bool> fail_write { false };
    std::atomic<bool> stall_writes { false };
    std::atomic<int> opens { 0 };
    /// Writes the real file system refused (a full disk, for one).
    std::atomic<int> refused_writes { 0 };
    /// Writes asked of it, and the most bytes one of them carried.
    std::atomic<int> writes { 0 };
    std::atomic<std::size_t> largest_write { 0 };
    /// A rename of this one file fails (set by a single-threaded test before use).
    std::filesystem::path refuse_rename_from;
    /// Set once a write has carried this text (set before use; a text split over two writes is not seen).
    std::string watch_for;
    std::atomic<bool> watched_written { false };

    void release_stall()
    {
        {
            std::lock_guard lock { m_mutex };
            stall_writes = false;
        }
        m_changed.notify_all();
    }

    void wait_if_stalled()
    {
        std::unique_lock lock { m_mutex };
        m_changed.wait(lock, [&] { return !stall_writes.load(); });
    }

    ProcResult<std::unique_ptr<LogFile>> open(std::filesystem::path const& path, LogOpen mode) override
    {
        ++opens;
        if (fail_open)
            return std::unexpected(ProcError::io("open refused by the test", 5));
        auto file = m_real->open(path, mode);
        if (!file)
            return std::unexpected(file.error());
        return std::make_unique<File>(std::move(*file), *this);
    }
    ProcResult<bool> exists(std::filesystem::path const& path) override { return m_real->exists(path); }
    ProcResult<void> remove(std::filesystem::path const& path) override { return m_real->remove(path); }
    ProcResult<void> rename(std::filesystem::path const& from, std::filesystem::path const& to) override
    {
        if (fail_rename || (!refuse_rename_from.empty() && from == refuse_rename_from))
            return std::unexpected(ProcError::io("rename refused by the test", 13));
        return m_real->rename(from, to);
    }
    ProcResult<void> create_directories(std::filesystem::path const& path) override { return m_real->create_directories(path); }

private:
    struct File final : LogFile {
        File(std::unique_ptr<LogFile> real, FaultyLogFiles& owner)
            : real(std::move(real))
            , owner(owner)
        {
        }
        ProcResult<void> write_all(std::string_view& bytes) override
        {
            owner.wait_if_stalled();
            if (owner.fail_write)
                return std::unexpected(ProcError::io("write refused by the test", 28));
            ++owner.writes;
            for (auto seen = owner.largest_write.load(); bytes.size() > seen && !owner.largest_write.compare_exchange_weak(seen, bytes.size());)
                ;
            bool const watched = !owner.watch_for.empty() && bytes.find(owner.watch_for) != std::string_view::npos;
            auto written = real->write_all(bytes);
            if (written && watched)
                owner.watched_written = true;
            if (!written)
                ++owner.refused_writes;
            return written;
        }
        ProcResult<std::uint64_t> size() override { return real->size(); }
        std::unique_ptr<LogFile> real;
        FaultyLogFiles& owner;
    };

    std::shared_ptr<LogFileSystem> m_real { posix_log_files() };
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

} // namespace ward::proc::testing
