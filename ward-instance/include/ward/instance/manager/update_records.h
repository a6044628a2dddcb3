#pragma once

// The two maps the remote build watch shares with its automatic update dispatches: the automatic updates handed
// out and not yet settled, and the last successful pre-update announcement, per instance. Each behind one short
// lock; nothing waits while holding it, and no caller holds both. In memory only: a restart forgets them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <ward/core/model/uuid.h>
#include <ward/rt/clock.h>

namespace ward::instance {

/// An automatic update handed to a dispatch task: made with `remote` only, completed once the actor's mailbox took
/// the command.
struct DispatchRecord {
    std::uint64_t remote { 0 };
    /// The actor's command counter read just before the command was sent.
    std::optional<std::uint64_t> snapshot {};
    /// When the command was accepted (monotonic).
    std::optional<rt::Clock::SteadyTime> dispatched_at {};
    bool operator==(DispatchRecord const&) const = default;
};

/// How a claim for a dispatch ended.
enum class DispatchClaim : std::uint8_t {
    /// No record was there: one for this build now is, and the caller starts the dispatch.
    Claimed,
    /// A settled record for an older build was replaced; the caller starts the dispatch.
    Replaced,
    /// A dispatch is outstanding (or settled for this build): nothing is started.
    Outstanding,
};

/// The automatic updates handed out and not yet settled.
class DispatchRecords {
public:
    /// Inserts `{ remote }` when the instance has no record, or replaces a record for an older build whose command
    /// the actor's mailbox already took (its task has ended, so no two dispatches of one instance overlap).
    DispatchClaim claim(core::InstanceId id, std::uint64_t remote);
    /// Removes the instance's record when it is for `remote`.
    void forget(core::InstanceId id, std::uint64_t remote);
    /// Removes the instance's record when its build is at or below the installed one; true when one was removed.
    bool forget_installed(core::InstanceId id, std::uint64_t installed);
    /// Sets the snapshot and the dispatch time of the instance's record when it is for `remote`; else nothing.
    void complete(core::InstanceId id, std::uint64_t remote, std::uint64_t snapshot, rt::Clock::SteadyTime at);
    /// Removes the instance's record when `judge` says so (called under the lock); true when removed.
    bool remove_if(core::InstanceId id, std::function<bool(DispatchRecord const&)> const& judge);
    /// Keeps only the instances listed.
    void retain(std::set<core::InstanceId> const& ids);
    std::optional<DispatchRecord> find(core::InstanceId id) const;

private:
    mutable std::mutex m_mutex;
    std::map<core::InstanceId, DispatchRecord> m_records;
};

/// The last successful pre-update announcement of an instance.
struct AnnounceRecord {
    std::uint64_t remote { 0 };
    rt::Clock::SteadyTime announced_at {};
    bool operator==(AnnounceRecord const&) const = default;
};

/// How long an announcement of one build stands: a retry within it neither announces nor waits again.
inline constexpr std::chrono::seconds announcement_standing { 3600 };

/// The last successful announcement per instance.
class AnnounceRecords {
public:
    /// Whether the instance announced this build less than an hour ago (whole seconds elapsed: at most 3599).
    bool announced_recently(core::InstanceId id, std::uint64_t remote, rt::Clock::SteadyTime now) const;
    /// Inserts or replaces.
    void remember(core::InstanceId id, std::uint64_t remote, rt::Clock::SteadyTime at);
    /// Keeps only the instances listed.
    void retain(std::set<core::InstanceId> const& ids);
    std::optional<AnnounceRecord> find(core::InstanceId id) const;

private:
    mutable std::mutex m_mutex;
    std::map<core::InstanceId, AnnounceRecord> m_records;
};

} // namespace ward::instance
