#pragma once

// The long-lived services' stops in one ordered list. Each service is added when it is built, after what it uses;
// the shutdown stops them in the reverse order, so a service ends before anything it uses does. Each stop is
// awaited within its budget; one that fails or runs past its budget is logged and the next one still runs.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace hostwarden::startup {

class StopList {
public:
    using Stop = std::function<boost::asio::awaitable<void>()>;

    /// Adds a service's stop after those added so far. `name` names it in the log; `late_warning` is the warning
    /// logged when its stop has not ended within the budget. Thread-safe.
    void add(std::string name, Stop stop, std::string late_warning);

    /// Stops every service added so far, last added first, each as a task on `executor` (the runtime) awaited for up
    /// to `budget`. A stop past its budget is cancelled and left behind; a stop that throws is logged with its error.
    /// Either way the next one runs. Each service is stopped once: a later call stops only what was added since.
    /// Blocks the calling thread (the shutdown step's, never a runtime worker).
    void stop_all(boost::asio::any_io_executor executor, std::chrono::milliseconds budget);

    /// The names in the order they were added, for the log and tests.
    std::vector<std::string> names() const;

private:
    struct Entry {
        std::string name;
        Stop stop;
        std::string late_warning;
    };
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

} // namespace hostwarden::startup
