#pragma once

#include <cerrno>
#include <expected>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace ward::rt {

/// A failure as a value: a complete sentence for the operator, plus the call and code behind it.
struct Error {
    std::string message;     // What failed, for the log and the front end.
    std::string_view call {}; // The syscall or library call, e.g. "waitpid", "sqlite3_step".
    int code { 0 };          // errno or the library's code.

    static Error from_syscall(std::string_view call, int saved_errno);
    static Error with_message(std::string message) { return Error { std::move(message) }; }
};

template<typename T>
using ErrorOr = std::expected<T, Error>;

/// The text of an errno value, e.g. "No such file or directory".
std::string errno_text(int saved_errno);

/// The `what()` of an escaped exception, or `fallback` for one that is no std::exception.
std::string exception_text(std::exception_ptr failure, std::string_view fallback = "unknown exception");

/// Whether an escaped exception is a cancellation (Asio's operation_aborted, or ECANCELED): the ordinary end of
/// a task that was asked to stop, not a failure.
bool is_cancellation(std::exception_ptr failure);

} // namespace ward::rt

// Unwraps an ErrorOr in a plain function or returns its error. Not for coroutines (g++ 12 crashes on co_await inside).
// NB: g++ 12 needs __extension__ for statement expressions under -Wpedantic.
#define TRY(expression) __extension__({                                   \
    auto _result = (expression);                                           \
    if (!_result)                                                          \
        return std::unexpected(std::move(_result).error());                \
    std::move(_result).value();                                            \
})

// As TRY, for expressions whose value is void.
#define TRY_VOID(expression) do {                                         \
    auto _result = (expression);                                           \
    if (!_result)                                                          \
        return std::unexpected(std::move(_result).error());                \
} while (false)
