#include <ward/instance/manager/rotation_notices.h>

namespace ward::instance {

bool RotationNotices::already_told(core::InstanceId id, core::backup::RotationRefusal const& refusal) const
{
    std::lock_guard lock { m_mutex };
    auto found = m_told.find(id);
    return found != m_told.end() && found->second.largest_world_bytes == refusal.largest_world_bytes
        && refusal.kept_over_quota > found->second.kept_over_quota;
}

void RotationNotices::record(core::InstanceId id, Told told)
{
    std::lock_guard lock { m_mutex };
    m_told.insert_or_assign(id, told);
}

void RotationNotices::forget(core::InstanceId id)
{
    std::lock_guard lock { m_mutex };
    m_told.erase(id);
}

std::optional<RotationNotices::Told> RotationNotices::told(core::InstanceId id) const
{
    std::lock_guard lock { m_mutex };
    auto found = m_told.find(id);
    if (found == m_told.end())
        return std::nullopt;
    return found->second;
}

} // namespace ward::instance
