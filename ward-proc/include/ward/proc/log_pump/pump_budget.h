#pragma once

// The memory that the output pumps of all servers may hold in flight together (lines read and not yet written).
// One budget is shared by every pump of a process backend, so a flood from many servers costs a bounded amount
// while a single busy server may use most of it to ride out a stall. Each pump keeps a floor that the others
// cannot take from it: its floor is always granted, and only what lies above the floors is shared. So the pumps
// hold at most `total` together, or the sum of their floors when that is more; a pump that starts while the
// others hold the shared part gets its floor on top (what is in flight is never taken back).

#include <cstddef>
#include <memory>
#include <mutex>

namespace ward::proc {

struct PumpBudgetSettings {
    /// All pumps' chunks in flight together, floors included (while the floors themselves fit in it): about 1.1 s
    /// of one server at 200,000 lines/s beside nine idle ones, while ten flooding servers stay within 64 MiB of RSS
    /// (docs/decisions/2026-12-25-smaller-pump-budget.md).
    std::size_t total { std::size_t { 32 } << 20 };
    /// What each pump may always hold, whatever the others hold: about four chunks of lines, a quiet server's need.
    std::size_t floor { std::size_t { 1 } << 20 };
};

class PumpBudget {
public:
    explicit PumpBudget(PumpBudgetSettings settings = {})
        : m_settings(settings)
    {
    }

    /// One pump's part of the budget; registered for as long as it lives. Thread-safe.
    class Share {
    public:
        explicit Share(std::shared_ptr<PumpBudget> budget);
        ~Share();
        Share(Share const&) = delete;
        Share& operator=(Share const&) = delete;

        /// Takes the bytes when they fit under this pump's floor or in the shared rest; never waits.
        bool try_take(std::size_t bytes);
        /// Takes the bytes even past the budget: a pump with nothing in flight may always hand over one chunk.
        void take_anyway(std::size_t bytes);
        void give_back(std::size_t bytes);
        std::size_t held() const;
        /// The pump has ended: its floor is no longer kept back, before the share itself goes.
        void retire();

    private:
        std::shared_ptr<PumpBudget> m_budget;
        std::size_t m_held { 0 }; // Guarded by the budget's mutex, as is m_retired.
        bool m_retired { false };
    };

    PumpBudgetSettings const& settings() const { return m_settings; }
    /// The bytes all pumps hold now, and the most they held at once.
    std::size_t in_use() const;
    std::size_t peak() const;

private:
    std::size_t over_floor(std::size_t held) const { return held > m_settings.floor ? held - m_settings.floor : 0; }
    std::size_t shared_room() const;
    void grant(std::size_t& held, std::size_t bytes);

    PumpBudgetSettings const m_settings;
    mutable std::mutex m_mutex;
    std::size_t m_pumps { 0 };
    std::size_t m_over_floors { 0 }; // What the pumps hold above their floors, together.
    std::size_t m_in_use { 0 };
    std::size_t m_peak { 0 };
};

} // namespace ward::proc
