/*
 * Turns libzip errors into CoreErrors in two steps: each public function first asks io_failure
 * whether the code is of the I/O kind, and words its own message only when it is not. An I/O
 * failure therefore reads the same whichever function reports it, and names neither archive nor
 * member.
 */
#include "backup/zip_errors.h"

#include <fmt/format.h>
#include <optional>

namespace ward::core::backup {

namespace {

bool is_io_code(int code)
{
    switch (code) {
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_WRITE:
    case ZIP_ER_CLOSE:
    case ZIP_ER_TELL:
    case ZIP_ER_MEMORY:
        return true;
    default:
        return false;
    }
}

std::optional<CoreError> io_failure(zip_error_t* error)
{
    if (!is_io_code(zip_error_code_zip(error)))
        return std::nullopt;
    // ZIP_ER_MEMORY, for one, carries no system error, so it falls through to libzip's own text
    // with errno 0.
    if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0)
        return CoreError::io_errno(zip_error_code_system(error));
    return CoreError::io(zip_error_strerror(error), 0);
}

} // namespace

CoreError from_zip_error(zip_error_t* error, std::filesystem::path const& archive)
{
    if (auto io = io_failure(error))
        return std::move(*io);
    return CoreError::invalid_spec(fmt::format("{}: {}", archive.string(), zip_error_strerror(error)));
}

CoreError from_zip_member_error(zip_error_t* error, std::filesystem::path const& archive, std::string_view member)
{
    if (auto io = io_failure(error))
        return std::move(*io);
    return CoreError::invalid_spec(fmt::format("{}: {} could not be read back ({})", archive.string(), member, zip_error_strerror(error)));
}

CoreError from_zip_extract_error(zip_error_t* error, std::filesystem::path const& archive, std::string_view member)
{
    if (auto io = io_failure(error))
        return std::move(*io);
    // Io, where the two functions above answer invalid_spec; 0 because no errno stands behind a
    // damaged member.
    return CoreError::io(fmt::format("{}: {} could not be extracted ({}); nothing has been restored", archive.string(), member, zip_error_strerror(error)), 0);
}

} // namespace ward::core::backup
