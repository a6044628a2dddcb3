/*
 * Turns a SteamError into text and into the core error type. The text is the message behind a
 * prefix for its kind, but the core conversion leaves the prefix off for the Steam kind. The
 * conversion operator goes through to_core_error, which attaches a cause taken from os_code for
 * the Io kind alone.
 */
#include <ward/steam/steam_error.h>
#include <ward/steam/steam_ops.h>

namespace ward::steam {

std::string SteamError::text() const
{
    switch (kind) {
    case Kind::Io:
        return "io error: " + message;
    case Kind::Parse:
        return "parse error: " + message;
    case Kind::Process:
        return "process error: " + message;
    case Kind::Download:
        return "download error: " + message;
    case Kind::Steam:
        return "steam error: " + message;
    }
    return message;
}

std::string core_steam_text(SteamError const& error)
{
    if (error.kind == SteamError::Kind::Steam)
        return error.message;
    return error.text();
}

core::CoreError to_core_error(SteamError const& error)
{
    auto converted = core::CoreError::steam(core_steam_text(error));
    if (error.kind == SteamError::Kind::Io)
        return std::move(converted).with_cause(core::error_cause_of_errno(error.os_code));
    return converted;
}

SteamError::operator core::CoreError() const
{
    return to_core_error(*this);
}

} // namespace ward::steam
