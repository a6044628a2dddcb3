#pragma once

// Structured logging: every event has a level, a target (a module path such as "ward_core::profile::store"),
// a message and named fields in declaration order. Events go to the installed destination (an spdlog logger,
// usually the log file) and to every active Capture (tests).

#include <chrono>
#include <fmt/format.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace spdlog {
class logger;
}

namespace ward::rt::log {

enum class Level { Trace, Debug, Info, Warn, Error };

/// One name=value field of an event; the value is rendered to text when the field is made.
struct Field {
    std::string name;
    std::string value;

    template<typename T>
    Field(std::string_view field_name, T const& field_value)
        : name(field_name)
    {
        if constexpr (std::is_same_v<T, bool>)
            value = field_value ? "true" : "false";
        else if constexpr (std::is_convertible_v<T const&, std::string_view>)
            value = std::string { std::string_view { field_value } };
        else
            value = fmt::format("{}", field_value);
    }
};

/// A structured log event.
struct Event {
    Level level { Level::Info };
    std::string target;
    std::string message;
    std::vector<Field> fields;

    /// The value of the first field with this name, or empty when absent.
    std::string field(std::string_view name) const;
    bool has_field(std::string_view name) const;
};

/// Events below this level are dropped before formatting. The default is Info.
void set_min_level(Level);
Level min_level();

/// Sends events to this logger (nullptr: nowhere). The logger should print the message as is ("%v").
void set_destination(std::shared_ptr<spdlog::logger>);
/// Writes out what the destination still buffers (before the process ends without unwinding).
void flush();
/// True when a destination is installed (set up once per process, so a second set-up can leave it alone).
bool has_destination();

void emit(Level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) { emit(Level::Error, target, message, fields); }
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) { emit(Level::Warn, target, message, fields); }
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) { emit(Level::Info, target, message, fields); }
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) { emit(Level::Debug, target, message, fields); }

/// One log line: "2025-03-09T14:05:31.042117Z  INFO target: message a=1 b=2", without the line feed.
std::string format_line(Event const&, std::chrono::system_clock::time_point when);

/// Collects every event emitted while it lives, whatever the level filter says (for tests).
class Capture {
public:
    Capture();
    ~Capture();
    Capture(Capture const&) = delete;
    Capture& operator=(Capture const&) = delete;

    std::vector<Event> events() const;
    /// Events whose target starts with the prefix.
    std::vector<Event> events_for(std::string_view target_prefix) const;
    /// True when any captured event's message or field values contain the text.
    bool mentions(std::string_view text) const;
    /// Waits until an event mentions the text, emitted by any thread; false when the timeout passes first.
    bool wait_for_mention(std::string_view text, std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace ward::rt::log
