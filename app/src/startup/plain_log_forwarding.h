#pragma once

// spdlog's default logger is the plain (unstructured) logging facade a library of the program could use
// (spdlog::info(...)). Its records are forwarded into the structured facade, so they reach the same log file
// under the same level filter.

#include <spdlog/sinks/sink.h>

namespace hostwarden::startup {

/// Target of forwarded records whose logger has no name.
inline constexpr char plain_log_target[] = "spdlog";

/// Hands each record to ward::rt::log::emit with its level, its logger's name as target and its text as message.
class PlainLogForwarder final : public spdlog::sinks::sink {
public:
    void log(spdlog::details::log_msg const& record) override;
    void flush() override { }
    // The structured facade formats the line: there is no pattern or formatter to apply.
    void set_pattern(std::string const&) override { }
    void set_formatter(std::unique_ptr<spdlog::formatter>) override { }
};

enum class PlainForwarding { Installed, AnotherLoggerInstalled };

/// Replaces spdlog's built-in default logger (which prints in colour to standard output) with one that forwards
/// at INFO and above. A default logger somebody else installed is left alone.
PlainForwarding install_plain_log_forwarding();

} // namespace hostwarden::startup
