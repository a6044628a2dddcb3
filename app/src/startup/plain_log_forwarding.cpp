/*
 * Routes records logged through spdlog's default logger into the structured log. Installation
 * swaps the default logger for one whose sink passes each record on, but does so just when the
 * present one still looks like spdlog's own, judged by its sink and not by its name.
 */
#include "startup/plain_log_forwarding.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>
#include <ward/rt/log.h>

namespace hostwarden::startup {

namespace {

namespace log = ward::rt::log;

log::Level level_of(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace: return log::Level::Trace;
    case spdlog::level::debug: return log::Level::Debug;
    case spdlog::level::info: return log::Level::Info;
    case spdlog::level::warn: return log::Level::Warn;
    // Critical ends up here too and is logged as Error.
    default: return log::Level::Error;
    }
}

// spdlog starts with a default logger of its own: one colour sink on standard output.
bool is_spdlog_builtin(spdlog::logger const* logger)
{
    // With no default logger set there is nobody's choice to override, so the forwarder may be
    // installed.
    if (!logger)
        return true;
    auto const& sinks = logger->sinks();
    return sinks.size() == 1 && std::dynamic_pointer_cast<spdlog::sinks::ansicolor_stdout_sink_mt>(sinks.front());
}

} // namespace

void PlainLogForwarder::log(spdlog::details::log_msg const& record)
{
    std::string_view const name { record.logger_name.data(), record.logger_name.size() };
    log::emit(level_of(record.level), name.empty() ? std::string_view { plain_log_target } : name,
        std::string_view { record.payload.data(), record.payload.size() });
}

PlainForwarding install_plain_log_forwarding()
{
    // A second call also ends here, because the forwarder's sink is not the colour sink.
    if (!is_spdlog_builtin(spdlog::default_logger_raw()))
        return PlainForwarding::AnotherLoggerInstalled;
    auto logger = std::make_shared<spdlog::logger>(plain_log_target, std::make_shared<PlainLogForwarder>());
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(std::move(logger));
    return PlainForwarding::Installed;
}

} // namespace hostwarden::startup
