#include <hostwarden/commands/command_list.h>
#include <hostwarden/context/app_context.h>

namespace hostwarden::commands {

Outcome app_version(Invocation&)
{
    // No argument is read: any payload, even raw bytes, answers the version.
    return nlohmann::json(std::string { context::version_text });
}

} // namespace hostwarden::commands
