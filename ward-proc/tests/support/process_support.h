#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/types.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <ward/testing/eventually.h>
#include <ward/testing/run.h>

namespace ward::proc::testing {

inline std::string helper() { return WARD_PROC_HELPER; }

/// Runs one awaitable to completion on a private io_context.
template<typename Awaitable>
auto run_sync(Awaitable awaitable)
{
    return ward::testing::run(std::move(awaitable));
}

inline bool alive(pid_t pid)
{
    // read(2), not a stream: a process reaped between the open and the read fails the read with ESRCH, which a
    // std::ifstream turns into an exception.
    int const fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text(1024, '\0');
    ssize_t const got = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (got <= 0)
        return false;
    text.resize(static_cast<std::size_t>(got));
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return false;
    return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

/// What a wait that ends with its event may take on a loaded machine: only a real fault crosses it.
inline constexpr std::chrono::milliseconds fault_budget = ward::testing::eventually_budget;

inline bool gone_within(pid_t pid, std::chrono::milliseconds budget = fault_budget)
{
    return ward::testing::eventually([&] { return !alive(pid); }, budget);
}

inline std::string read_line(int fd)
{
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

} // namespace ward::proc::testing
