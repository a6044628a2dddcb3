#pragma once
// The shell commands the page may call: nine grants to the window "main" for the application's own content.
// Every other "plugin:" command is refused; the application's own commands are not checked here.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace hostwarden::context {

/// Where the calling content comes from.
enum class ContentKind { Local, Remote };

/// One allow-list entry: the command and the exact window label it is granted to.
struct Grant {
    std::string_view command;
    std::string_view permission;
    std::string_view window;
};

inline constexpr std::array<Grant, 9> allow_list {
    Grant { "plugin:dialog|open", "dialog:allow-open", "main" },
    Grant { "plugin:event|listen", "core:event:allow-listen", "main" },
    Grant { "plugin:event|unlisten", "core:event:allow-unlisten", "main" },
    Grant { "plugin:window|close", "core:window:allow-close", "main" },
    Grant { "plugin:window|internal_toggle_maximize", "core:window:allow-internal-toggle-maximize", "main" },
    Grant { "plugin:window|is_maximized", "core:window:allow-is-maximized", "main" },
    Grant { "plugin:window|minimize", "core:window:allow-minimize", "main" },
    Grant { "plugin:window|start_dragging", "core:window:allow-start-dragging", "main" },
    Grant { "plugin:window|toggle_maximize", "core:window:allow-toggle-maximize", "main" },
};

/// Nothing when the call may run, else the refusal text "Command <name> not allowed by ACL".
std::optional<std::string> check_grant(std::string_view command, std::string_view window_label, ContentKind);

} // namespace hostwarden::context
