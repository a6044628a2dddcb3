/*
 * Formats each emitted event as one line for a shared spdlog logger and hands a copy to each live
 * Capture. A global registry holds the logger and weak references to the capture states. emit
 * copies both out under the registry's mutex and releases it before it locks a capture or writes,
 * so the two kinds of lock are not nested. The minimum level gates the logger alone: captures
 * receive events of every level.
 */
#include <ward/rt/log.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <spdlog/spdlog.h>
#include <ward/rt/text.h>
#include <ward/rt/utc_time.h>

namespace ward::rt::log {

struct Capture::State {
    mutable std::mutex mutex;
    std::condition_variable added;
    std::vector<Event> events;
};

namespace {

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::logger> destination;
    // Weak, so that being registered does not keep a capture's state alive.
    std::vector<std::weak_ptr<Capture::State>> captures;
};

// Built on first use, so a call made during static initialisation finds it ready.
Registry& registry()
{
    static Registry instance;
    return instance;
}

std::atomic<Level> g_min_level { Level::Info };

std::string_view level_column(Level level)
{
    switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // The leading space pads four-letter names to five, so the targets line up.
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    }
    return "ERROR";
}

} // namespace

// The first field of that name wins. A missing one reads as an empty string; has_field tells it
// from a field that is present but empty.
std::string Event::field(std::string_view name) const
{
    auto it = std::find_if(fields.begin(), fields.end(), [&](Field const& f) { return f.name == name; });
    return it == fields.end() ? std::string {} : it->value;
}

bool Event::has_field(std::string_view name) const
{
    return std::any_of(fields.begin(), fields.end(), [&](Field const& f) { return f.name == name; });
}

void set_min_level(Level level) { g_min_level.store(level); }
Level min_level() { return g_min_level.load(); }

// Null turns the output off. An emit already under way may still write to the old logger, since it
// holds its own reference.
void set_destination(std::shared_ptr<spdlog::logger> logger)
{
    std::lock_guard lock { registry().mutex };
    registry().destination = std::move(logger);
}

void flush()
{
    std::shared_ptr<spdlog::logger> destination;
    {
        std::lock_guard lock { registry().mutex };
        destination = registry().destination;
    }
    if (destination)
        destination->flush();
}

bool has_destination()
{
    std::lock_guard lock { registry().mutex };
    return registry().destination != nullptr;
}

// After the timestamp, an Info event from target "net" with message "up" and field port=80 reads "
// INFO net: up port=80".
std::string format_line(Event const& event, std::chrono::system_clock::time_point when)
{
    std::string line = format_rfc3339_utc(when, SubSecondDigits::Micro);
    line += ' ';
    line += level_column(event.level);
    line += ' ';
    line += event.target;
    line += ": ";
    append_single_line(line, event.message);
    for (auto const& field : event.fields) {
        line += ' ';
        line += field.name;
        line += '=';
        append_single_line(line, field.value);
    }
    return line;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields)
{
    auto& reg = registry();
    std::shared_ptr<spdlog::logger> destination;
    std::vector<std::shared_ptr<Capture::State>> captures;
    {
        std::lock_guard lock { reg.mutex };
        destination = reg.destination;
        for (auto const& weak : reg.captures)
            if (auto state = weak.lock())
                captures.push_back(std::move(state));
    }
    bool const passes = level >= g_min_level.load();
    // With no capture and nothing to write, returns before any text is copied.
    if (captures.empty() && (!destination || !passes))
        return;

    Event event { level, std::string { target }, std::string { message }, std::vector<Field>(fields) };
    for (auto const& state : captures) {
        {
            std::lock_guard lock { state->mutex };
            state->events.push_back(event);
        }
        // Notified after the lock is released, so a woken wait_for_mention does not run straight
        // into a held mutex.
        state->added.notify_all();
    }
    if (destination && passes) {
        auto const line = format_line(event, std::chrono::system_clock::now());
        // Logged at spdlog's info whatever the event's level, which is already in the line and was
        // filtered above. The line goes in as an argument, so braces in it are not read as format
        // fields.
        destination->log(spdlog::level::info, "{}", line);
    }
}

Capture::Capture()
    : m_state(std::make_shared<State>())
{
    std::lock_guard lock { registry().mutex };
    registry().captures.push_back(m_state);
}

Capture::~Capture()
{
    std::lock_guard lock { registry().mutex };
    auto& list = registry().captures;
    // Drops expired entries along with its own. An emit that copied the list earlier may still add
    // to this state, which its shared_ptr keeps alive.
    std::erase_if(list, [&](auto const& weak) {
        auto state = weak.lock();
        return !state || state == m_state;
    });
}

std::vector<Event> Capture::events() const
{
    std::lock_guard lock { m_state->mutex };
    return m_state->events;
}

std::vector<Event> Capture::events_for(std::string_view prefix) const
{
    std::vector<Event> out;
    // Moves out of the copy that events() returns, so the captured list stays whole.
    for (auto& event : events())
        if (event.target.starts_with(prefix))
            out.push_back(std::move(event));
    return out;
}

namespace {

// Looks in the message and the field values, not in the target or the field names.
bool event_mentions(Event const& event, std::string_view text)
{
    if (event.message.find(text) != std::string::npos)
        return true;
    return std::ranges::any_of(event.fields, [&](Field const& field) { return field.value.find(text) != std::string::npos; });
}

} // namespace

bool Capture::mentions(std::string_view text) const
{
    return std::ranges::any_of(events(), [&](Event const& event) { return event_mentions(event, text); });
}

bool Capture::wait_for_mention(std::string_view text, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock { m_state->mutex };
    // The predicate is tested before the first wait, so a mention captured earlier returns true at
    // once. It reads the list directly because the mutex is already held here, and events() would
    // lock it again.
    return m_state->added.wait_for(lock, timeout, [&] {
        return std::ranges::any_of(m_state->events, [&](Event const& event) { return event_mentions(event, text); });
    });
}

} // namespace ward::rt::log
