#pragma once

// A server's exit code as the log and the notes write it.

#include <cstdint>
#include <optional>
#include <string>

namespace ward::instance {

/// The number, or "none" when there was none to read (an adopted server's).
inline std::string exit_code_text(std::optional<std::int32_t> code) { return code ? std::to_string(*code) : std::string { "none" }; }

} // namespace ward::instance
