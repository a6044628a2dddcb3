#include <hostwarden/commands/command_list.h>

namespace hostwarden::commands {

std::vector<CommandSpec> command_list()
{
    std::vector<CommandSpec> list;
    list.push_back(in_place_command("app_version", "The version of the running build.", app_version, {}, "string", false));
    return list;
}

} // namespace hostwarden::commands
