#pragma once

#include "backend/process_common.h"

#include <ward/proc/exit_state.h>
#include <ward/proc/job.h>
#include <ward/proc/process_backend.h>
#include <ward/proc/server_process.h>

namespace ward::proc {

/// The ServerProcess of a server this program launched.
class SupervisedChild final : public ServerProcess {
public:
    struct Parts {
        std::uint32_t pid { 0 };
        std::optional<std::uint64_t> start_time;
        rt::UniqueFd root_handle; // A second pidfd of the root; may be absent.
        TreeSampler sampler;
        Job job;
        OutputBroadcast output;
        SharedExitState exit_state;
        KillRequested kill_requested;
        ProcessBackendSettings settings;
    };
    explicit SupervisedChild(Parts parts)
        : m(std::move(parts))
    {
    }

    std::uint32_t pid() const override { return m.pid; }
    boost::asio::awaitable<bool> is_running() override;
    boost::asio::awaitable<core::CoreErrorOr<std::size_t>> active_count() override;
    boost::asio::awaitable<core::CoreErrorOr<std::vector<std::uint32_t>>> tree_pids() override;
    boost::asio::awaitable<core::CoreErrorOr<std::optional<std::int32_t>>> wait_exit() override;
    ExitWatch exit_watch() override { return ExitWatch { m.exit_state->subscribe() }; }
    boost::asio::awaitable<core::CoreErrorOr<void>> kill_tree() override;
    rt::BroadcastReceiver<LogLine> subscribe_output() override { return m.output->subscribe(); }
    core::CoreErrorOr<TreeUsage> sample() override;
    std::optional<std::uint64_t> start_time() const override { return m.start_time; }

private:
    void try_to_prove_exit();
    bool is_running_blocking();

    Parts m;
    GuardedJob m_job { m.job };
};

/// The reaper of a launched server: records its exit, or marks it unobserved when the wait fails.
boost::asio::awaitable<void> reap_supervised_child(std::uint32_t pid, rt::UniqueFd pidfd, SharedExitState, KillRequested);

} // namespace ward::proc
