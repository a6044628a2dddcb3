#pragma once

// The admin password of a new instance: 24 characters drawn uniformly from A-Z, a-z and 0-9. It is a secret: it
// goes into the instance's definition and settings file only, never into a log line or an error text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ward::instance {

inline constexpr std::size_t admin_password_length = 24;
inline constexpr std::string_view admin_password_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

/// A fresh password from the kernel's random generator (getrandom).
std::string generate_admin_password();

/// Fills one batch of random bytes.
using RandomBatch = std::function<void(std::array<std::uint8_t, 32>&)>;

/// The password built from the batches `fill` gives: a byte of 248 or more is discarded (248 is the largest
/// multiple of 62 that fits a byte, so every character stays equally likely), any other byte v gives the
/// character at v mod 62.
std::string admin_password_from(RandomBatch const& fill);

} // namespace ward::instance
