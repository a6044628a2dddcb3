#pragma once

// Finding the worlds of co-op play under a `SaveGames` folder (`<root>/<user folder>/<world folder>/Level.sav`),
// newest-played first. A scan is bounded by time, candidates and bytes and can be cancelled; stopping early is a
// success that says why. It never follows a link. Blocking; log target `ward_core::migration::discover`.

#include <array>
#include <atomic>
#include <expected>
#include <map>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <ward/core/error/core_error.h>

namespace ward::core::migration {

struct CoopSave {
    std::filesystem::path path;
    std::string world_guid;                        // The folder's name; unrepresentable bytes become U+FFFD.
    std::optional<std::string> world_name;         // Never read from the save.
    std::chrono::system_clock::time_point modified {}; // Level.sav's last write.
    std::uint64_t size_bytes { 0 };
};

enum class DiscoveryStopReason : std::uint8_t { Cancelled, TimeBudget, CandidateBudget, ByteBudget };

struct CoopDiscovery {
    std::vector<CoopSave> saves;
    std::optional<DiscoveryStopReason> stop_reason;
    std::uint32_t candidates_scanned { 0 };
    std::uint64_t bytes_scanned { 0 };
};

struct DiscoveryBudget {
    std::chrono::steady_clock::duration time { std::chrono::seconds { 2 } };
    std::uint32_t candidates { 128 };
    std::uint64_t bytes { 1ULL << 38 };
};

using CancelToken = std::shared_ptr<std::atomic<bool>>;
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

/// One scan of `root`; `now` is the monotonic clock (default steady_clock).
CoreErrorOr<CoopDiscovery> discover_coop_saves_in(std::filesystem::path const& root, DiscoveryBudget const& budget, CancelToken const& cancel,
                                                  MonotonicNow const& now = {});

/// The root the operator chose, else `$LOCALAPPDATA/Pal/Saved/SaveGames`; InvalidSpec when there is neither.
CoreErrorOr<std::filesystem::path> coop_saves_root(std::optional<std::filesystem::path> const& chosen);

/// Milliseconds from 1970-01-01 UTC, rounded down; 0 for a time before 1970.
double modified_ms(std::chrono::system_clock::time_point time);

/// The request ids of scans that run or were cancelled in advance; one per process (`coop_discoveries()`), a
/// test may make its own. At most 256 entries; an entry that is not running is forgotten after 30 s.
class CoopDiscoveryRegistry {
public:
    static constexpr std::size_t capacity = 256;
    static constexpr std::chrono::seconds forget_after { 30 };

    explicit CoopDiscoveryRegistry(MonotonicNow now = {});

    /// The scan's token (already set when a cancel came first), or the refusal text.
    std::expected<CancelToken, std::string> register_discovery(std::array<std::uint8_t, 16> const& id);
    void cancel(std::array<std::uint8_t, 16> const& id);
    /// Removes the entry only when it holds this very token.
    void unregister(std::array<std::uint8_t, 16> const& id, CancelToken const& token);
    std::size_t size();

private:
    struct Entry {
        std::chrono::steady_clock::time_point last_touched;
        CancelToken token;
        bool running { false };
    };
    void purge(std::chrono::steady_clock::time_point now);

    MonotonicNow m_now;
    std::mutex m_mutex;
    std::map<std::array<std::uint8_t, 16>, Entry> m_entries;
};

CoopDiscoveryRegistry& coop_discoveries();

} // namespace ward::core::migration
