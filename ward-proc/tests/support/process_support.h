#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/types.h>
#include <fstream>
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
    std::ifstream stat { "/proc/" + std::to_string(pid) + "/stat" };
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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
