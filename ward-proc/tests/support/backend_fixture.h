#pragma once

#include "support/fake_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <ward/proc/process_backend.h>
#include <ward/rt/runtime.h>

namespace ward::proc::testing {

/// A runtime and a backend with short kill budgets.
struct BackendFixture {
    rt::Runtime runtime { 2 };
    ProcessBackend backend { runtime.executor(), ProcessBackendSettings {
        .log = {}, .kill = KillBudget { .empty_wait = std::chrono::milliseconds(3000), .poll = std::chrono::milliseconds(20) },
        .root_reap_wait = std::chrono::milliseconds(3000), .cgroup = CgroupUse::Auto } };

    template<typename Awaitable>
    auto run(Awaitable awaitable)
    {
        return boost::asio::co_spawn(runtime.executor(), std::move(awaitable), boost::asio::use_future).get();
    }
};

/// Waits until the file contains the text.
inline bool file_contains_within(std::filesystem::path const& file, std::string const& text, std::chrono::milliseconds budget)
{
    auto deadline = std::chrono::steady_clock::now() + budget;
    while (ward::testing::read_text(file).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace ward::proc::testing
