#include <fmt/format.h>
#include <ward/api/error.h>

namespace ward::api {

std::string api_error_text(Error const& error)
{
    switch (error.kind) {
    case ErrorKind::BadPassword:
        return std::string(Error::bad_password_text);
    case ErrorKind::ConnectionRefused:
        return std::string(Error::connection_refused_text);
    case ErrorKind::Timeout:
        return fmt::format("request timed out after {}s", error.budget.count());
    case ErrorKind::Status:
        return fmt::format("server returned HTTP {} ({} byte body, redacted — see ward_api::Error::Status)", error.status, error.body.size());
    case ErrorKind::Decode:
        return std::string(Error::decode_text);
    case ErrorKind::Transport:
        return fmt::format("{}{}", Error::transport_prefix, error.detail);
    case ErrorKind::OutcomeUnknown:
        return std::string(Error::outcome_unknown_text);
    case ErrorKind::ClientConfig:
        return fmt::format("{}{}", Error::client_config_prefix, error.detail);
    case ErrorKind::ListenerUnproven:
    case ErrorKind::ListenerForeign:
        return error.detail;
    }
    return std::string(Error::decode_text);
}

core::CoreError to_core_error(Error const& error)
{
    using core::ErrorCause;
    switch (error.kind) {
    case ErrorKind::BadPassword:
        return core::CoreError::unauthorized(std::string(Error::bad_password_text));
    case ErrorKind::Timeout:
        return core::CoreError::timeout(fmt::format("REST request timed out after {}s", error.budget.count()));
    case ErrorKind::ConnectionRefused:
        return core::CoreError::api(api_error_text(error)).with_cause(ErrorCause::ConnectionRefused);
    case ErrorKind::Transport:
        return core::CoreError::api(api_error_text(error)).with_cause(ErrorCause::Transport);
    case ErrorKind::OutcomeUnknown:
        return core::CoreError::api(api_error_text(error)).with_cause(ErrorCause::OutcomeUnknown);
    case ErrorKind::Status:
        // A 404 names a thing the server does not hold (an unban of a player who is not banned), which callers
        // treat apart from a refusal.
        return core::CoreError::api(api_error_text(error))
            .with_cause(error.status == 404 ? ErrorCause::NotOnServer : ErrorCause::BadResponse);
    case ErrorKind::Decode:
        return core::CoreError::api(api_error_text(error)).with_cause(ErrorCause::BadResponse);
    case ErrorKind::ListenerUnproven:
        return core::CoreError::api(api_error_text(error)).with_cause(ErrorCause::ListenerUnproven);
    case ErrorKind::ListenerForeign:
        return core::CoreError::api(api_error_text(error)).with_cause(ErrorCause::ListenerForeign);
    case ErrorKind::ClientConfig:
        break;
    }
    return core::CoreError::api(api_error_text(error));
}

Error::operator core::CoreError() const
{
    return to_core_error(*this);
}

} // namespace ward::api
