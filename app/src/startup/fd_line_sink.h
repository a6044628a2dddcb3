#pragma once

// An spdlog sink that appends each record's text, already formatted as one log line, to a file descriptor.

#include <mutex>
#include <spdlog/sinks/sink.h>
#include <ward/rt/unique_fd.h>

namespace hostwarden::startup {

/// Writes each record's payload and a line feed with one write(2) while its lock is held, so lines of different
/// threads never interleave; nothing is buffered in the process, so what a crash leaves behind is on disk. A
/// failed write loses that line only; a short one is ended with a line feed so the next line starts clean.
class FdLineSink final : public spdlog::sinks::sink {
public:
    explicit FdLineSink(ward::rt::UniqueFd fd);

    void log(spdlog::details::log_msg const& record) override;
    void flush() override { }
    // The payload is the finished line: there is no pattern or formatter to apply.
    void set_pattern(std::string const&) override { }
    void set_formatter(std::unique_ptr<spdlog::formatter>) override { }

private:
    std::mutex m_mutex;
    ward::rt::UniqueFd m_fd;
};

} // namespace hostwarden::startup
