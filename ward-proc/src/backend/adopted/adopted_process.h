#pragma once

#include "backend/process_common.h"

#include <ward/proc/adopt.h>
#include <chrono>
#include <vector>
#include <ward/proc/child_exit.h>
#include <ward/proc/exit_state.h>
#include <ward/proc/job.h>
#include <ward/rt/channel/latest.h>
#include <ward/rt/unique_fd.h>

namespace ward::proc {

/// The keeper of an adopted server: its pidfd (it exits once it wrote the status) and the status file.
struct AdoptedKeeper {
    rt::UniqueFd pidfd;
    std::filesystem::path status_file;
    std::uint32_t pid { 0 };
    std::uint64_t server_start { 0 };
    std::chrono::milliseconds wait { 10'000 };
};

/// The status the keeper kept for the server, once the server's pidfd showed its exit: read at once, or after
/// the keeper's exit within its wait (the server's pidfd fires before the keeper has written). Blocking.
std::optional<ExitStatus> settle_kept_exit(AdoptedKeeper const&, std::uint32_t server_pid);

/// The ServerProcess of a server taken back after a restart. It is not our child: its exit code is the one its
/// keeper kept, and without a keeper (a server of an older build) its exit is proven through its pidfd and
/// answered as "exit code is unavailable".
class AdoptedProcess final : public ServerProcess {
public:
    struct Parts {
        std::uint32_t pid { 0 };
        std::uint64_t start_time { 0 };
        std::filesystem::path install_dir;
        std::filesystem::path canonical_root;
        rt::UniqueFd handle;
        TreeSampler sampler;
        Job job;
        OutputBroadcast output;
        SharedExitState exit_state;
        KillRequested kill_requested;
        std::shared_ptr<rt::LatestSender<bool>> supervising; // Dropped on release: the watcher stops.
        std::shared_ptr<AdoptedKeeper const> keeper {};       // None without a keeper.
        ProcessBackendSettings settings;
    };
    explicit AdoptedProcess(Parts parts)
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
    bool is_running_blocking();
    /// Records an exit the pidfd shows; blocking only for the poll.
    void note_exit_blocking();
    /// One pass of the stray sweep: the number of server processes of this install still there; those of the ended
    /// tree are killed, their pidfds added to `ended`. Blocking (a listing of /proc): run on the blocking pool.
    std::size_t sweep_pass(bool final_pass, std::vector<rt::UniqueFd>& ended);

    Parts m;
    std::shared_ptr<GuardedJob> m_job { std::make_shared<GuardedJob>(std::move(m.job)) };
};

/// Waits for the adopted process's exit on its pidfd, until it exits or the handle is released.
boost::asio::awaitable<void> watch_adopted_exit(std::uint32_t pid, rt::UniqueFd pidfd, rt::LatestReceiver<bool> supervising, SharedExitState, KillRequested,
    std::shared_ptr<AdoptedKeeper const> keeper);

} // namespace ward::proc
