#pragma once
// The newest process reading of one instance's server, shared between the forwarder (which writes every reading of
// the instance into it) and that instance's poll task (which copies it out for its events and samples).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace hostwarden::events {

/// Resident memory in whole MiB and CPU use in percent, as the manager's sample event carries them.
struct ProcessSample {
    std::uint64_t rss_mb { 0 };
    float cpu_pct { 0 };

    bool operator==(ProcessSample const&) const = default;
};

/// Empty until the first reading after the poll task's start. The lock is held only to copy the value in or out.
class ProcessSampleCell {
public:
    void store(ProcessSample sample)
    {
        std::lock_guard lock { m_mutex };
        m_sample = sample;
    }
    std::optional<ProcessSample> load() const
    {
        std::lock_guard lock { m_mutex };
        return m_sample;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<ProcessSample> m_sample;
};

using ProcessSampleCellHandle = std::shared_ptr<ProcessSampleCell>;

} // namespace hostwarden::events
