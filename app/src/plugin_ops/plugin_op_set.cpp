/*
 * Tracks which instance ids have an operation running. try_mark inserts an id under the mutex and
 * returns a movable mark that shares ownership of the set; ending or destroying that mark takes
 * the id out again through release.
 */
#include <hostwarden/plugin_ops/plugin_op_set.h>

#include <utility>

namespace hostwarden::plugin_ops {

PluginOpMark::PluginOpMark(std::shared_ptr<PluginOpSet> set, ward::core::InstanceId id)
    : m_set(std::move(set))
    , m_instance(id)
{
}

PluginOpMark::PluginOpMark(PluginOpMark&& other) noexcept
    : m_set(std::exchange(other.m_set, nullptr))
    , m_instance(other.m_instance)
{
}

PluginOpMark& PluginOpMark::operator=(PluginOpMark&& other) noexcept
{
    // Without this test a self-move would release the mark it should keep.
    if (this != &other) {
        end();
        m_set = std::exchange(other.m_set, nullptr);
        m_instance = other.m_instance;
    }
    return *this;
}

PluginOpMark::~PluginOpMark() { end(); }

void PluginOpMark::end()
{
    // m_set is emptied first, so a second end() or a moved-from mark releases nothing.
    if (auto set = std::exchange(m_set, nullptr))
        set->release(m_instance);
}

std::optional<PluginOpMark> PluginOpSet::try_mark(ward::core::InstanceId id)
{
    {
        std::lock_guard lock { m_mutex };
        if (!m_marked.insert(id).second)
            return std::nullopt;
    }
    // shared_from_this needs a set that a shared_ptr already owns.
    return PluginOpMark { shared_from_this(), id };
}

bool PluginOpSet::is_marked(ward::core::InstanceId id) const
{
    std::lock_guard lock { m_mutex };
    return m_marked.contains(id);
}

void PluginOpSet::release(ward::core::InstanceId id)
{
    std::lock_guard lock { m_mutex };
    m_marked.erase(id);
}

} // namespace hostwarden::plugin_ops
