#pragma once

// The error of file work on the blocking pool that ended without an answer (it threw).

#include <fmt/format.h>
#include <string_view>
#include <ward/core/error/core_error.h>

namespace ward::instance {

inline core::CoreError background_task_failed(std::string_view reason)
{
    return core::CoreError::with_kind(core::CoreErrorKind::Io, fmt::format("background filesystem task failed: {}", reason));
}

} // namespace ward::instance
