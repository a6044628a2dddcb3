#pragma once

// The rotation pauses already told to the operator, so that a pause that goes on is told once, not after every
// backup. In memory only: a pause that persists is told again after the application restarts.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ward/core/backup/rotation.h>
#include <ward/core/model/uuid.h>

namespace ward::instance {

/// The rotation pauses already told to the operator, per instance: the largest kept world's size and how many
/// archives were kept beyond the limit then. In memory only; one per manager.
class RotationNotices {
public:
    struct Told {
        std::uint64_t largest_world_bytes { 0 };
        std::uint32_t kept_over_quota { 0 };
        bool operator==(Told const&) const = default;
    };

    /// Whether this refusal continues a pause already told (same largest world, more archives kept since).
    bool already_told(core::InstanceId id, core::backup::RotationRefusal const& refusal) const;
    void record(core::InstanceId id, Told told);
    void forget(core::InstanceId id);
    std::optional<Told> told(core::InstanceId id) const;

private:
    mutable std::mutex m_mutex;
    std::map<core::InstanceId, Told> m_told;
};

} // namespace ward::instance
