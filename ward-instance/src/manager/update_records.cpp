#include <ward/instance/manager/update_records.h>

#include <iterator>

namespace ward::instance {

namespace {

template<typename Map>
void keep_only(Map& records, std::set<core::InstanceId> const& ids)
{
    std::erase_if(records, [&](auto const& item) { return !ids.contains(item.first); });
}

} // namespace

DispatchClaim DispatchRecords::claim(core::InstanceId id, std::uint64_t remote)
{
    std::lock_guard lock { m_mutex };
    auto [found, inserted] = m_records.try_emplace(id, DispatchRecord { .remote = remote });
    if (inserted)
        return DispatchClaim::Claimed;
    auto& record = found->second;
    if (record.remote < remote && record.dispatched_at) {
        record = DispatchRecord { .remote = remote };
        return DispatchClaim::Replaced;
    }
    return DispatchClaim::Outstanding;
}

void DispatchRecords::forget(core::InstanceId id, std::uint64_t remote)
{
    std::lock_guard lock { m_mutex };
    if (auto found = m_records.find(id); found != m_records.end() && found->second.remote == remote)
        m_records.erase(found);
}

bool DispatchRecords::forget_installed(core::InstanceId id, std::uint64_t installed)
{
    std::lock_guard lock { m_mutex };
    auto found = m_records.find(id);
    // NB: a record whose task has not yet sent its command stays: that task is still the instance's one dispatch.
    if (found == m_records.end() || found->second.remote > installed || !found->second.dispatched_at)
        return false;
    m_records.erase(found);
    return true;
}

void DispatchRecords::complete(core::InstanceId id, std::uint64_t remote, std::uint64_t snapshot, rt::Clock::SteadyTime at)
{
    std::lock_guard lock { m_mutex };
    if (auto found = m_records.find(id); found != m_records.end() && found->second.remote == remote) {
        found->second.snapshot = snapshot;
        found->second.dispatched_at = at;
    }
}

bool DispatchRecords::remove_if(core::InstanceId id, std::function<bool(DispatchRecord const&)> const& judge)
{
    std::lock_guard lock { m_mutex };
    auto found = m_records.find(id);
    if (found == m_records.end() || !judge(found->second))
        return false;
    m_records.erase(found);
    return true;
}

void DispatchRecords::retain(std::set<core::InstanceId> const& ids)
{
    std::lock_guard lock { m_mutex };
    keep_only(m_records, ids);
}

std::optional<DispatchRecord> DispatchRecords::find(core::InstanceId id) const
{
    std::lock_guard lock { m_mutex };
    if (auto found = m_records.find(id); found != m_records.end())
        return found->second;
    return std::nullopt;
}

bool AnnounceRecords::announced_recently(core::InstanceId id, std::uint64_t remote, rt::Clock::SteadyTime now) const
{
    std::lock_guard lock { m_mutex };
    auto found = m_records.find(id);
    if (found == m_records.end() || found->second.remote != remote)
        return false;
    auto const elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - found->second.announced_at);
    return elapsed < announcement_standing;
}

void AnnounceRecords::remember(core::InstanceId id, std::uint64_t remote, rt::Clock::SteadyTime at)
{
    std::lock_guard lock { m_mutex };
    m_records.insert_or_assign(id, AnnounceRecord { .remote = remote, .announced_at = at });
}

void AnnounceRecords::retain(std::set<core::InstanceId> const& ids)
{
    std::lock_guard lock { m_mutex };
    keep_only(m_records, ids);
}

std::optional<AnnounceRecord> AnnounceRecords::find(core::InstanceId id) const
{
    std::lock_guard lock { m_mutex };
    if (auto found = m_records.find(id); found != m_records.end())
        return found->second;
    return std::nullopt;
}

} // namespace ward::instance
