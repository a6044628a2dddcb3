#pragma once

#include "backend/process_common.h"

#include <filesystem>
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
    TreeLister tree_lister() override;
    TreeLister likely_members_lister() override;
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
    std::shared_ptr<GuardedJob> m_job { std::make_shared<GuardedJob>(std::move(m.job)) };
};

/// The reaper of a launched server: records its exit, or marks it unobserved when the wait fails.
boost::asio::awaitable<void> reap_supervised_child(std::uint32_t pid, rt::UniqueFd pidfd, SharedExitState, KillRequested);

/// A server launched under a keeper: the server's identity and where its keeper writes its status.
struct KeptChild {
    std::uint32_t pid { 0 };
    std::uint64_t start_tick { 0 };
    std::uint32_t keeper_pid { 0 };
    std::filesystem::path status_file;
};

/// The reaper of a server launched under a keeper: reaps the keeper (our child) and records the status it kept
/// for the server. A keeper that ended without one (killed) leaves the server's exit to its pidfd, without a code.
boost::asio::awaitable<void> reap_kept_child(KeptChild, rt::UniqueFd keeper_pidfd, rt::UniqueFd server_pidfd, SharedExitState, KillRequested);

} // namespace ward::proc
