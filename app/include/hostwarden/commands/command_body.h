#pragma once
// A command's body under its catalogued name, as a component hands its bodies to the command list
// (commands/command_list.h). Its own header, so that a component below the command bodies can offer bodies.

#include <hostwarden/commands/dispatcher.h>
#include <string_view>

namespace hostwarden::commands {

/// A command's body under its catalogued name: `in_place` for a command catalogued in place, `task` otherwise.
struct CommandBody {
    std::string_view name;
    InPlaceBody in_place;
    TaskBody task;
};

} // namespace hostwarden::commands
