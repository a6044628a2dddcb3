/*
 * Gives file errors their text, with a prefix for the kind, and turns system error codes into
 * errors of kind Io.
 */
#include <ward/core/save/files_error.h>
#include <cerrno>
#include <ward/rt/error.h>

namespace ward::core {

std::string FilesError::text() const
{
    switch (kind) {
    case Kind::Io:
        return "io error: " + message;
    case Kind::Json:
        return "serde error: " + message;
    case Kind::InvalidSpec:
        return "invalid spec: " + message;
    case Kind::Cancelled:
        return "cancelled: " + message;
    }
    return message;
}

FilesError FilesError::io(std::error_code code)
{
    // On POSIX both categories hold errno values, so the number can be kept. A code of another
    // category would be misread as an errno, so only its message is passed on.
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return io_errno(code.value());
    return io_other(code.message());
}

FilesError FilesError::io_errno(int saved_errno)
{
    return { Kind::Io, rt::errno_text(saved_errno) + " (os error " + std::to_string(saved_errno) + ")", saved_errno };
}

} // namespace ward::core
