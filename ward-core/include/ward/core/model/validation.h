#pragma once

// The rules every InstanceSpec passes before it is stored, after it is loaded and before a command acts on it.
// The rules are checked in a fixed order and only the first failure is reported, as InvalidSpec.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <ward/core/error/core_error.h>
#include <ward/core/model/instance_spec.h>

namespace ward::core {

inline constexpr std::size_t slug_max_bytes = 32;
inline constexpr std::size_t name_max_chars = 32;
inline constexpr unsigned max_players_limit = 32;
inline constexpr std::uint32_t announce_secs_min = 30;
inline constexpr std::uint32_t announce_secs_max = 3600;

/// The whole check, pure.
CoreErrorOr<void> validate_instance_spec(InstanceSpec const& spec);

/// The slug rule: length, characters, first and last character, reserved device names.
CoreErrorOr<void> check_slug(std::string_view slug);

/// con, prn, aux, nul, com1..com9, lpt1..lpt9, with ASCII letters lowered; whole-text equality only.
bool is_reserved_device_name(std::string_view text);

/// The first task id that repeats an earlier one, in list order.
std::optional<Uuid> find_duplicate_task_id(std::span<ScheduledTask const> tasks);

/// How a PalWorldSettings.ini key relates to the two password settings.
enum class SecretSettingKind : std::uint8_t { AdminPassword = 0, ServerPassword = 1, NotSecret = 2 };

/// Whole-key comparison without regard to ASCII case.
SecretSettingKind secret_setting_kind(std::string_view key);

/// A character as a character literal shows it, in single quotes: 'a', '\n', '\'', '\u{7f}'.
std::string quoted_char_literal(char32_t c);

} // namespace ward::core
