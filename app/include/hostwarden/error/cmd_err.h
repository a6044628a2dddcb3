#pragma once

// The one line a failed command hands to the window, and the log event behind it. The window never sees a REST
// response body, a secret, the folder layout of a path or a wall of text; the log keeps everything but the REST
// body and the secrets.

#include <concepts>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <fmt/format.h>
#include <ward/rt/error.h>

namespace hostwarden::error {

/// Length limit of the shown text, in Unicode scalar values, counted after path shortening.
inline constexpr std::size_t shown_text_limit = 240;
/// Appended to a shown text that was cut at the limit.
inline constexpr std::string_view truncation_marker = "  (truncated, see hostwarden.log)";
/// Where a REST error body starts: the marker, a decimal status and a colon.
inline constexpr std::string_view rest_marker = "server returned HTTP ";
/// What takes the place of a secret.
inline constexpr std::string_view secret_placeholder = "<redacted>";

/// The display text of any error value the commands meet: texts, the core error (`text()`), the runtime error
/// (`message`), system error codes, exceptions and anything fmt can print.
template<typename E>
std::string error_display_text(E const& error)
{
    if constexpr (std::is_convertible_v<E const&, std::string_view>)
        return std::string { std::string_view { error } };
    else if constexpr (std::same_as<E, ward::rt::Error>)
        return error.message;
    else if constexpr (std::same_as<E, std::error_code>)
        return error.message();
    else if constexpr (requires { { error.text() } -> std::convertible_to<std::string>; })
        return error.text();
    else if constexpr (requires { { error.what() } -> std::convertible_to<std::string_view>; })
        return std::string { error.what() };
    else
        return fmt::format("{}", error);
}

/// Replaces the body of a REST error response ("server returned HTTP <status>: <body>") by its length in bytes;
/// any other text comes back unchanged. Only the first marker is looked at.
std::string redact_rest_error_body(std::string_view text);

/// Replaces the token of every Discord webhook address and the credentials of every address that carries
/// "user:password@" by "<redacted>".
std::string redact_secrets(std::string_view text);

/// Shortens one whitespace-ended piece when it is an absolute path: "/srv/game/world," becomes ".../world,".
std::string redact_path_token(std::string_view piece);

/// Shortens every absolute path and cuts the text at 240 characters with the truncation marker. Whitespace is
/// kept exactly as it was.
std::string clean_user_error_text(std::string_view text);

/// The failure text of a command from the error's display text: logs it (REST body and secrets removed, full
/// paths and length kept) and answers "<command> failed: <cleaned text>".
std::string to_cmd_err_text(std::string_view command, std::string_view error_text);

/// The failure text of a command, for any error value with a display text. Never fails.
template<typename E>
std::string to_cmd_err(std::string_view command, E const& error)
{
    return to_cmd_err_text(command, error_display_text(error));
}

} // namespace hostwarden::error
