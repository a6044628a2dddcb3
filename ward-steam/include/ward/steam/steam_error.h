#pragma once

// The error of the SteamCMD code. Each kind prints its own prefix; callers outside this library receive it as the
// core error's Steam variant (see to_core_error in steam_ops.h), also through the implicit conversion that `TRY`
// uses in a `CoreErrorOr` function.

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace ward::core {
class CoreError;
}

namespace ward::steam {

/// A failure of the SteamCMD integration: the kind decides the printed prefix, the message is the sentence.
struct SteamError {
    enum class Kind { Io, Parse, Process, Download, Steam };

    Kind kind { Kind::Steam };
    std::string message;
    int os_code { 0 }; // errno behind an Io failure.

    /// "io error: …", "parse error: …", "process error: …", "download error: …" or "steam error: …".
    std::string text() const;

    static SteamError io(std::error_code code) { return { Kind::Io, code.message(), code.value() }; }
    static SteamError io_errno(int saved_errno) { return io(std::error_code(saved_errno, std::generic_category())); }
    static SteamError parse(std::string message) { return { Kind::Parse, std::move(message), 0 }; }
    static SteamError process(std::string message) { return { Kind::Process, std::move(message), 0 }; }
    static SteamError download(std::string message) { return { Kind::Download, std::move(message), 0 }; }
    static SteamError steam(std::string message) { return { Kind::Steam, std::move(message), 0 }; }

    /// As `to_core_error` (steam_ops.h): lets `TRY` take a `SteamOr` in a `CoreErrorOr` function.
    operator core::CoreError() const; // Implicit on purpose: the conversion is what `TRY` relies on.

    bool operator==(SteamError const&) const = default;
};

template<typename T>
using SteamOr = std::expected<T, SteamError>;

inline std::unexpected<SteamError> steam_fail(SteamError error) { return std::unexpected(std::move(error)); }

/// The text that the core error's Steam variant carries: a Steam kind's message unchanged, any other kind's
/// text with its prefix.
std::string core_steam_text(SteamError const&);

} // namespace ward::steam
