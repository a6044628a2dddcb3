#include <ward/steam/steam_error.h>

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

} // namespace ward::steam
