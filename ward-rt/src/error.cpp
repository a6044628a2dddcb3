/*
 * Turns errno values and captured exceptions into text, and tells a cancellation from other
 * failures by rethrowing the exception and catching it by type.
 */
#include <ward/rt/error.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <system_error>

namespace ward::rt {

std::string errno_text(int saved_errno)
{
    // The returned text may live in this buffer, so it is copied into the std::string result
    // before the buffer goes away.
    char buffer[256] {};
    // NB: glibc's strerror_r is the GNU variant, which returns the text rather than filling the buffer.
    return ::strerror_r(saved_errno, buffer, sizeof buffer);
}

// For "open" and ENOENT the message reads "open failed: No such file or directory."
Error Error::from_syscall(std::string_view call, int saved_errno)
{
    std::string message { call };
    message += " failed: ";
    message += errno_text(saved_errno);
    message += ".";
    return Error { std::move(message), call, saved_errno };
}

std::string exception_text(std::exception_ptr failure, std::string_view fallback)
{
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& e) {
        return e.what();
    } catch (...) {
    }
    return std::string { fallback };
}

bool is_cancellation(std::exception_ptr failure)
{
    // Rethrowing an empty pointer is undefined, so "no exception" is answered first.
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (boost::system::system_error const& e) {
        // Boost's system_error does not derive from the std one, so each needs its own handler.
        return e.code() == boost::asio::error::operation_aborted || e.code() == boost::system::errc::operation_canceled;
    } catch (std::system_error const& e) {
        return e.code() == std::errc::operation_canceled;
    } catch (...) {
    }
    return false;
}

} // namespace ward::rt
