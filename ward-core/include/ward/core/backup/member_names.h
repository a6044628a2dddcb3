#pragma once

// The rules a restore applies to every archive member name. Backup creation applies the same rules, so that an
// archive that reports success can be restored; names that are legal on Linux but that a restore refuses are
// refused when the backup is taken.

#include <optional>
#include <string_view>

namespace ward::core::backup {

/// The reason a restore refuses this member name, or none. The whole name is checked first (empty, backslash,
/// absolute, a control byte a ZIP name cannot carry), then each "/"-separated component ("." / "..", empty, ":", trailing dot or space, reserved device
/// name, 8.3 short-name alias).
std::optional<std::string_view> archive_member_name_refusal(std::string_view name);

/// True for a component spelled like an 8.3 short-name alias (PROGRA~1, WORLD~12.SAV).
bool is_short_name_alias(std::string_view component);

/// True for a component whose stem is a reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9).
bool is_reserved_device_name(std::string_view component);

} // namespace ward::core::backup
