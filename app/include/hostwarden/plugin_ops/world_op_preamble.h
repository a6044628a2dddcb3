#pragma once

// The preamble of the plug-in commands that change an install (the two installs and the uninstall): mark the
// instance in the plug-in operation set, check that it is Stopped, and take ownership of its install for one
// world-mutating operation. The command keeps both until its file work has ended.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <hostwarden/plugin_ops/plugin_op_set.h>
#include <memory>
#include <string>
#include <ward/core/model/uuid.h>
#include <ward/instance/manager/world_ops.h>

namespace ward::instance {
class InstanceManager;
}

namespace hostwarden::plugin_ops {

/// What a plug-in command holds while it changes an install. The guard is declared last, so it ends first: the
/// install's ownership is given back before the instance leaves the plug-in operation set.
struct PluginOpHold {
    PluginOpMark mark;
    ward::instance::WorldOpGuard guard;
};

/// The world-operation label of both installs.
inline constexpr std::string_view install_label = "install PalDefender for";
/// The world-operation label of the uninstall.
inline constexpr std::string_view uninstall_label = "uninstall PalDefender for";

/// Marks the instance, refuses unless it is Stopped, then waits (without blocking a thread) for the ownership of
/// its install under `label`. `slug` names the instance in the refusals and `command` is the context of every
/// failure text ("<command> failed: ..."), each logged once. On every failure the mark is given back before the
/// text is answered, and no guard exists.
boost::asio::awaitable<std::expected<PluginOpHold, std::string>> lookup_instance_for_world_op(std::shared_ptr<PluginOpSet> plugin_ops,
    std::shared_ptr<ward::instance::InstanceManager> manager, std::string slug, std::string command, std::string label, ward::core::InstanceId id);

} // namespace hostwarden::plugin_ops
