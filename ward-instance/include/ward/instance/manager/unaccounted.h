#pragma once

// The instances a shutdown of this run could not confirm down. Kept in memory for the manager's life (nothing of
// it is stored): a later shutdown re-checks them first, and the start-up load refuses to give them a second actor.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>
#include <ward/core/model/instance_spec.h>
#include <ward/instance/actor/state.h>
#include <ward/rt/channel/latest.h>

namespace ward::instance {

/// One instance as a shutdown saw it just before it asked the actor to stop.
struct UnaccountedInstance {
    core::InstanceSpec spec {};
    /// The server's pid from the handle's pid cell; none when the cell held 0.
    std::optional<std::uint32_t> pid {};
    /// The actor's state channel: closed once the actor's task has ended.
    rt::LatestReceiver<InstanceState> state {};
};

/// The ordered map behind one plain mutex, held only for a look-up or an update.
class UnaccountedInstances {
public:
    std::map<core::InstanceId, UnaccountedInstance> copy() const
    {
        std::lock_guard lock { m_mutex };
        return m_records;
    }
    bool contains(core::InstanceId id) const
    {
        std::lock_guard lock { m_mutex };
        return m_records.contains(id);
    }
    void insert(core::InstanceId id, UnaccountedInstance record)
    {
        std::lock_guard lock { m_mutex };
        m_records.insert_or_assign(id, std::move(record));
    }
    void erase(std::vector<core::InstanceId> const& ids)
    {
        std::lock_guard lock { m_mutex };
        for (auto const& id : ids)
            m_records.erase(id);
    }
    /// Removes the records of `ids` and answers what is left, under one lock hold.
    std::map<core::InstanceId, UnaccountedInstance> erase_and_copy(std::vector<core::InstanceId> const& ids)
    {
        std::lock_guard lock { m_mutex };
        for (auto const& id : ids)
            m_records.erase(id);
        return m_records;
    }

private:
    mutable std::mutex m_mutex;
    std::map<core::InstanceId, UnaccountedInstance> m_records;
};

} // namespace ward::instance
