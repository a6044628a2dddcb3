#pragma once

// What a command body answers: its result, or the one line for the window (see cmd_err.h).

#include <expected>
#include <string>

namespace hostwarden {

/// A command's answer or its failure text.
template<typename T>
using CommandResult = std::expected<T, std::string>;

} // namespace hostwarden
