#pragma once

// The instances against which a PalDefender install or uninstall runs. The plug-in commands mark an instance for
// their whole run; the start, restart, update, install and verify commands refuse while it is marked. The set
// lives in the application state, starts empty at every start, and is always made shared: a mark keeps it alive.

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <ward/core/model/uuid.h>

namespace hostwarden::plugin_ops {

class PluginOpSet;

/// One instance's place in the plug-in operation set; ending it (destruction, or being assigned over) takes the id
/// out again. Move-only; a moved-from mark holds nothing.
class PluginOpMark {
public:
    PluginOpMark(PluginOpMark&& other) noexcept;
    PluginOpMark& operator=(PluginOpMark&& other) noexcept;
    PluginOpMark(PluginOpMark const&) = delete;
    PluginOpMark& operator=(PluginOpMark const&) = delete;
    ~PluginOpMark();

    ward::core::InstanceId instance() const { return m_instance; }
    /// False once moved from.
    bool holds() const { return m_set != nullptr; }

private:
    friend class PluginOpSet;
    PluginOpMark(std::shared_ptr<PluginOpSet> set, ward::core::InstanceId id);
    void end();

    std::shared_ptr<PluginOpSet> m_set;
    ward::core::InstanceId m_instance;
};

/// The plug-in operation set: one lock, held only to look up, insert or remove one id.
class PluginOpSet : public std::enable_shared_from_this<PluginOpSet> {
public:
    static std::shared_ptr<PluginOpSet> make() { return std::shared_ptr<PluginOpSet>(new PluginOpSet()); }

    /// Marks the instance, or answers nothing when it is marked already; the check and the insert happen under one
    /// hold of the lock, so two callers for one instance can never both succeed.
    std::optional<PluginOpMark> try_mark(ward::core::InstanceId id);
    /// Whether a plug-in operation runs against the instance now.
    bool is_marked(ward::core::InstanceId id) const;

private:
    friend class PluginOpMark;
    PluginOpSet() = default;
    void release(ward::core::InstanceId id);

    mutable std::mutex m_mutex;
    std::unordered_set<ward::core::InstanceId> m_marked;
};

} // namespace hostwarden::plugin_ops
