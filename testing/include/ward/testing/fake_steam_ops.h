#pragma once

// Test support: a SteamOps whose operations answer from their Scripts and are recorded; an update first reports
// the progress lines scripted for it. Link ward_core.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>
#include <ward/core/seams/steam_ops.h>
#include <ward/testing/scripted_answer.h>

namespace ward::testing {

/// The SteamCMD operations, in SteamOps's order.
enum class SteamOp { EnsureSteamcmd, InstallOrUpdate, InstalledBuildid, RemoteBuildid };

/// One recorded call; the install fields are set for the calls that take them.
struct SteamCall {
    SteamOp op;
    std::filesystem::path install_dir {};
    std::optional<std::uint64_t> target_buildid {};
    bool validate { false };

    bool operator==(SteamCall const&) const = default;
};

/// A scripted SteamCMD. Unscripted calls succeed: SteamCMD is there, no build is installed, builds are 0.
class FakeSteamOps final : public core::SteamOps {
public:
    struct Answers {
        Script<core::CoreErrorOr<void>> ensure_steamcmd { core::CoreErrorOr<void> {} };
        Script<core::CoreErrorOr<std::uint64_t>> install_or_update { core::CoreErrorOr<std::uint64_t> {} };
        Script<core::CoreErrorOr<std::optional<std::uint64_t>>> installed_buildid { core::CoreErrorOr<std::optional<std::uint64_t>> {} };
        Script<core::CoreErrorOr<std::uint64_t>> remote_buildid { core::CoreErrorOr<std::uint64_t> {} };
    };
    Answers answers;

    /// The progress lines the next install_or_update reports before its answer (and before a scripted hang).
    void push_progress(std::vector<core::SteamProgress> lines)
    {
        std::lock_guard lock { m_mutex };
        m_progress.push_back(std::move(lines));
    }

    std::vector<SteamCall> calls() const
    {
        std::lock_guard lock { m_mutex };
        return m_calls;
    }

    /// The first recorded call of `op`, waiting up to `timeout` for another thread to make it.
    std::optional<SteamCall> wait_for_call(SteamOp op, std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock { m_mutex };
        std::optional<SteamCall> found;
        m_recorded.wait_for(lock, timeout, [&] {
            for (auto const& call : m_calls)
                if (call.op == op) {
                    found = call;
                    return true;
                }
            return false;
        });
        return found;
    }

    boost::asio::awaitable<core::CoreErrorOr<void>> ensure_steamcmd() override
    {
        record({ .op = SteamOp::EnsureSteamcmd });
        co_return co_await answer_or_cancelled(answers.ensure_steamcmd);
    }

    boost::asio::awaitable<core::CoreErrorOr<std::uint64_t>> install_or_update(std::filesystem::path install_dir,
        std::optional<std::uint64_t> target_buildid, bool validate, core::ProgressCallback progress) override
    {
        record({ .op = SteamOp::InstallOrUpdate, .install_dir = install_dir, .target_buildid = target_buildid, .validate = validate });
        for (auto const& line : take_progress())
            if (progress)
                progress(line);
        co_return co_await answer_or_cancelled(answers.install_or_update);
    }

    core::CoreErrorOr<std::optional<std::uint64_t>> installed_buildid(std::filesystem::path const& install_dir) override
    {
        record({ .op = SteamOp::InstalledBuildid, .install_dir = install_dir });
        return answers.installed_buildid.next_now();
    }

    boost::asio::awaitable<core::CoreErrorOr<std::uint64_t>> remote_buildid() override
    {
        record({ .op = SteamOp::RemoteBuildid });
        co_return co_await answer_or_cancelled(answers.remote_buildid);
    }

private:
    void record(SteamCall call)
    {
        {
            std::lock_guard lock { m_mutex };
            m_calls.push_back(std::move(call));
        }
        m_recorded.notify_all();
    }
    std::vector<core::SteamProgress> take_progress()
    {
        std::lock_guard lock { m_mutex };
        if (m_progress.empty())
            return {};
        auto lines = std::move(m_progress.front());
        m_progress.pop_front();
        return lines;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_recorded;
    std::vector<SteamCall> m_calls;
    std::deque<std::vector<core::SteamProgress>> m_progress;
};

} // namespace ward::testing
