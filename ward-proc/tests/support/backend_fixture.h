#pragma once

#include "support/fake_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <ward/proc/process_backend.h>
#include <ward/rt/runtime.h>

namespace ward::proc::testing {

/// A runtime and a backend whose kill budgets only a fault waits out: a kill that works ends far inside them on a
/// loaded machine too.
struct BackendFixture {
    static constexpr std::chrono::milliseconds kill_budget { 60'000 };

    rt::Runtime runtime { 2 };
    ProcessBackend backend { runtime.executor(), ProcessBackendSettings {
        .log = {}, .kill = KillBudget { .empty_wait = kill_budget, .poll = std::chrono::milliseconds(20) },
        .root_reap_wait = kill_budget, .cgroup = CgroupUse::Auto, .keeper = std::filesystem::path(WARD_HOSTWARDEN_KEEPER),
        .keeper_wait = kill_budget } };

    template<typename Awaitable>
    auto run(Awaitable awaitable)
    {
        return boost::asio::co_spawn(runtime.executor(), std::move(awaitable), boost::asio::use_future).get();
    }
};

/// Waits until the file contains the text.
inline bool file_contains_within(std::filesystem::path const& file, std::string const& text, std::chrono::milliseconds budget = fault_budget)
{
    return ward::testing::eventually([&] { return ward::testing::read_text(file).find(text) != std::string::npos; }, budget);
}

} // namespace ward::proc::testing
