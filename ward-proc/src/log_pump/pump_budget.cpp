#include <algorithm>
#include <cassert>
#include <ward/proc/log_pump/pump_budget.h>

namespace ward::proc {

std::size_t PumpBudget::shared_room() const
{
    // Every registered pump's floor is kept back, used or not, so a pump that starts printing later still finds it.
    auto const floors = m_pumps * m_settings.floor;
    return m_settings.total > floors ? m_settings.total - floors : 0;
}

void PumpBudget::grant(std::size_t& held, std::size_t bytes)
{
    auto const before = over_floor(held);
    held += bytes;
    m_over_floors += over_floor(held) - before;
    m_in_use += bytes;
    m_peak = std::max(m_peak, m_in_use);
}

std::size_t PumpBudget::in_use() const
{
    std::lock_guard lock { m_mutex };
    return m_in_use;
}

std::size_t PumpBudget::peak() const
{
    std::lock_guard lock { m_mutex };
    return m_peak;
}

PumpBudget::Share::Share(std::shared_ptr<PumpBudget> budget)
    : m_budget(std::move(budget))
{
    std::lock_guard lock { m_budget->m_mutex };
    ++m_budget->m_pumps;
}

PumpBudget::Share::~Share()
{
    std::lock_guard lock { m_budget->m_mutex };
    m_budget->m_over_floors -= m_budget->over_floor(m_held);
    m_budget->m_in_use -= m_held;
    if (!m_retired)
        --m_budget->m_pumps;
}

void PumpBudget::Share::retire()
{
    std::lock_guard lock { m_budget->m_mutex };
    if (!m_retired)
        --m_budget->m_pumps;
    m_retired = true;
}

bool PumpBudget::Share::try_take(std::size_t bytes)
{
    auto& budget = *m_budget;
    std::lock_guard lock { budget.m_mutex };
    auto const more_over = budget.over_floor(m_held + bytes) - budget.over_floor(m_held);
    if (more_over > 0 && budget.m_over_floors + more_over > budget.shared_room())
        return false;
    budget.grant(m_held, bytes);
    return true;
}

void PumpBudget::Share::take_anyway(std::size_t bytes)
{
    std::lock_guard lock { m_budget->m_mutex };
    m_budget->grant(m_held, bytes);
}

void PumpBudget::Share::give_back(std::size_t bytes)
{
    auto& budget = *m_budget;
    std::lock_guard lock { budget.m_mutex };
    assert(bytes <= m_held);
    auto const before = budget.over_floor(m_held);
    m_held -= bytes;
    budget.m_over_floors -= before - budget.over_floor(m_held);
    budget.m_in_use -= bytes;
}

std::size_t PumpBudget::Share::held() const
{
    std::lock_guard lock { m_budget->m_mutex };
    return m_held;
}

} // namespace ward::proc
