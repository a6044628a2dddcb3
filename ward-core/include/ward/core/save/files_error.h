#pragma once

// The error of the server-file code (settings document, its save, the save layout and the backup engine). Its
// kinds and texts match the core error's, so a caller converts one into the other by kind and message.

#include <cerrno>
#include <expected>
#include <string>
#include <system_error>

namespace ward::core {

/// A failure of settings or backup file work: the kind decides the printed prefix, the message is a sentence.
struct FilesError {
    enum class Kind { Io, Json, InvalidSpec, Cancelled };

    Kind kind { Kind::Io };
    std::string message;
    int os_code { 0 }; // errno behind an Io failure, 0 when the failure was composed by the program.

    /// "io error: …", "serde error: …", "invalid spec: …" or "cancelled: …".
    std::string text() const;

    static FilesError io(std::error_code code);
    static FilesError io_errno(int saved_errno);
    /// An I/O failure of kind Other that carries a composed sentence.
    static FilesError io_other(std::string message) { return { Kind::Io, std::move(message), 0 }; }
    static FilesError json(std::string message) { return { Kind::Json, std::move(message), 0 }; }
    static FilesError invalid(std::string message) { return { Kind::InvalidSpec, std::move(message), 0 }; }
    static FilesError cancelled(std::string message) { return { Kind::Cancelled, std::move(message), 0 }; }

    bool is_not_found() const { return kind == Kind::Io && os_code == ENOENT; }
};

template<typename T>
using FilesOr = std::expected<T, FilesError>;

inline std::unexpected<FilesError> files_fail(FilesError error) { return std::unexpected(std::move(error)); }

} // namespace ward::core
