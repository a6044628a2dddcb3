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

namespace ward::steam {

/// The stage word of a progress line.
enum class SteamStage { Downloading, Verifying, Preallocating, Committing, Other };

/// One progress line: the stage, the percentage as SteamCMD printed it, and the byte counts.
struct SteamProgress {
    SteamStage stage { SteamStage::Other };
    float pct { 0.0f };
    std::uint64_t downloaded { 0 };
    std::uint64_t total { 0 };

    bool operator==(SteamProgress const&) const = default;
};

/// The caller's progress callback: called once per progress line from the run's task; it must return quickly.
using ProgressCallback = std::function<void(SteamProgress const&)>;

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
