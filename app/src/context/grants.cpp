#include <fmt/format.h>
#include <hostwarden/context/grants.h>

namespace hostwarden::context {

std::optional<std::string> check_grant(std::string_view command, std::string_view window_label, ContentKind kind)
{
    if (!command.starts_with("plugin:"))
        return std::nullopt; // The application's own commands declare no permissions.
    if (kind == ContentKind::Local) {
        for (auto const& grant : allow_list)
            if (grant.command == command && grant.window == window_label)
                return std::nullopt;
    }
    return fmt::format("Command {} not allowed by ACL", command);
}

} // namespace hostwarden::context
