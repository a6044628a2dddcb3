#pragma once

// The settings that scheduled and pre-update work read when they run: where backups go and how many to keep. Set
// from the application settings at start-up and on every save of them; a change reaches every runner at its next
// backup without re-arming.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

namespace ward::instance {

/// The manager's settings for scheduled and pre-update work, behind one lock and shared with every
/// actor it owns. The update pipeline reads both once under the lock at the start of an update.
class ScheduleContext {
public:
    struct Settings {
        std::optional<std::filesystem::path> backup_root; // None when no backup root is configured.
        std::uint32_t keep_last { 0 };                    // How many archives of an instance rotation keeps.
    };
    Settings read() const
    {
        std::lock_guard lock { m_mutex };
        return m_settings;
    }
    void set(Settings settings)
    {
        std::lock_guard lock { m_mutex };
        m_settings = std::move(settings);
    }

private:
    mutable std::mutex m_mutex;
    Settings m_settings;
};

} // namespace ward::instance
