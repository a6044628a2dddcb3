#include <ward/core/error/error_cause.h>

#include <array>
#include <cerrno>

namespace ward::core {

std::string_view error_cause_name(ErrorCause cause)
{
    static constexpr std::array<std::string_view, 15> names {
        "None", "NotFound", "DiskFull", "ConnectionRefused", "Transport", "Timeout", "OutcomeUnknown", "Unauthorized",
        "BadResponse", "Cancelled", "KillUnverified", "NewerFormat", "NotOnServer", "ListenerUnproven", "ListenerForeign",
    };
    return names.at(static_cast<std::size_t>(cause));
}

ErrorCause error_cause_of_errno(int saved_errno)
{
    switch (saved_errno) {
    case ENOENT: return ErrorCause::NotFound;
    case ENOSPC:
    case EDQUOT: return ErrorCause::DiskFull;
    default: return ErrorCause::None;
    }
}

} // namespace ward::core
