#pragma once

// One instance's four notification toggles and its webhook override, as the front end sends and receives them.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <hostwarden/appsettings/app_settings.h>

namespace hostwarden::notify {

/// Members in their JSON order.
struct NotifyPrefsDto {
    std::optional<std::string> webhook_override;
    bool crash { false };
    bool update { false };
    bool backup { false };
    bool joins { false };

    bool operator==(NotifyPrefsDto const&) const = default;
};

/// An object with these keys (absent toggles read false, an absent override none, unknown keys skipped) or an
/// array of up to five values in this order. The failure is the record reader's text ("invalid type: …").
std::expected<NotifyPrefsDto, std::string> read_notify_prefs_dto(nlohmann::json const& value);
/// As above from JSON text, where a repeated key is refused too.
std::expected<NotifyPrefsDto, std::string> read_notify_prefs_dto_text(std::string_view text);

/// Compact, in member order, an absent override as null.
nlohmann::ordered_json notify_prefs_dto_json(NotifyPrefsDto const&);

NotifyPrefsDto notify_prefs_dto_of(appsettings::InstancePrefs const&);

} // namespace hostwarden::notify
