#pragma once

#include <ward/proc/adopt.h>
#include <ward/proc/exit_state.h>
#include <ward/proc/job.h>
#include <ward/rt/channel/latest.h>

namespace ward::proc {

/// The ServerProcess of a server taken back after a restart. Its exit code cannot be read on Linux (it is not
/// our child): its exit is proven through its pidfd and answered as "exit code is unavailable".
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
        ProcessBackendSettings settings;
    };
    explicit AdoptedProcess(Parts parts)
        : m(std::move(parts))
    {
    }

    std::uint32_t pid() const override { return m.pid; }
    bool is_running() override;
    boost::asio::awaitable<core::CoreErrorOr<std::optional<std::int32_t>>> wait_exit() override;
    boost::asio::awaitable<core::CoreErrorOr<void>> kill_tree() override;
    rt::BroadcastReceiver<LogLine> subscribe_output() override { return m.output->subscribe(); }
    core::CoreErrorOr<TreeUsage> sample() override;
    std::optional<std::uint64_t> start_time() const override { return m.start_time; }

private:
    /// One pass of the stray sweep: the number of server processes of this install still there.
    std::size_t sweep_pass(bool final_pass);

    Parts m;
};

/// Waits for the adopted process's exit on its pidfd, until it exits or the handle is released.
boost::asio::awaitable<void> watch_adopted_exit(std::uint32_t pid, rt::UniqueFd pidfd, rt::LatestReceiver<bool> supervising, SharedExitState, KillRequested);

} // namespace ward::proc
