#pragma once
// The one list of the application's commands: the dispatcher is built from it and so is the catalogue that the
// front end's typed bindings are generated from, so no name is dispatched without being catalogued.

#include <hostwarden/commands/dispatcher.h>
#include <string>

namespace hostwarden::commands {

/// Every application command, in catalogue order. Each later component adds its commands here.
std::vector<CommandSpec> command_list();

/// The TypeScript bindings module for a catalogue (frontend/src/lib/commands.gen.ts).
std::string typescript_bindings(std::span<CommandSpec const> catalogue);

/// `app_version`: the version of the running build.
Outcome app_version(Invocation&);

} // namespace hostwarden::commands
