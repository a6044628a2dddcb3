#pragma once

// Install progress as SteamCMD writes it into its console log: the progress-line grammar and the follower that
// reads the log's new lines during one run.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <ward/core/seams/steam_ops.h>

namespace ward::steam {

using core::ProgressCallback;
using core::SteamProgress;
using core::SteamStage;

/// The progress of an "Update state (0x61) downloading, progress: 50.00 (300 / 600)" line, or nothing.
std::optional<SteamProgress> parse_progress_line(std::string_view line);

/// Follows a growing console log from its size when the follower was made, so lines of earlier runs are never
/// reported. Each `poll` reads at most 64 KiB of new bytes and answers the progress lines among them. It never
/// fails: unreadable files, failed reads and overlong lines are skipped.
class ConsoleLogFollower {
public:
    static constexpr std::size_t max_line = 65536;

    explicit ConsoleLogFollower(std::filesystem::path log);

    std::vector<SteamProgress> poll();

private:
    void take_line(std::string_view bytes, std::vector<SteamProgress>& found);

    std::filesystem::path m_log;
    std::uint64_t m_offset { 0 };
    std::string m_pending;
    bool m_skipping { false };
};

} // namespace ward::steam
