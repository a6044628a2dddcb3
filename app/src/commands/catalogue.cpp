/*
 * Joins three description lists into one catalogue, with the instance commands first, then status,
 * then operations.
 */
#include <hostwarden/commands/catalogue.h>

namespace hostwarden::commands {

std::span<CommandDescription const> command_catalogue()
{
    // Built on the first call and kept for the life of the process, so the returned span stays
    // valid.
    static std::vector<CommandDescription> const catalogue = [] {
        auto all = instance_command_descriptions();
        // `section` is a copy, since the elements of an initializer list are const; moving the
        // descriptions out of it is what spares a second copy.
        for (auto section : { status_command_descriptions(), operation_command_descriptions() })
            for (auto& description : section)
                all.push_back(std::move(description));
        return all;
    }();
    return catalogue;
}

} // namespace hostwarden::commands
