#pragma once

// Writing an IniDoc back to PalWorldSettings.ini so that the file on disk is the old one or the whole new one,
// the bytes written are the bytes that were checked, two writers never interleave (a per-file mutex in this
// process, an exclusive lock on a lock file across processes), and the previous file is kept as ".bak" with two
// older generations behind it. Blocking file work: run it on the blocking pool.

#include <filesystem>
#include <semaphore>
#include <optional>
#include <string>
#include <ward/core/ini/doc.h>
#include <ward/core/error/core_error.h>
#include <ward/rt/unique_fd.h>

namespace ward::core::ini {

/// A rendered and verified document written to a temporary file beside the target, holding the file's mutex and
/// lock until it is committed or dropped. Dropping it uncommitted deletes the temporary file.
class StagedSettingsWrite {
public:
    StagedSettingsWrite(StagedSettingsWrite&&) noexcept;
    StagedSettingsWrite& operator=(StagedSettingsWrite&&) noexcept;
    ~StagedSettingsWrite();

    std::filesystem::path const& temporary() const { return m_temporary; }
    std::filesystem::path const& target() const { return m_target; }

private:
    friend CoreErrorOr<StagedSettingsWrite> stage_settings_ini(std::filesystem::path const&, IniDoc const&);
    friend struct StagedAccess;
    StagedSettingsWrite() = default;
    void release();

    std::filesystem::path m_temporary;
    std::filesystem::path m_target;
    // NB: a binary semaphore rather than a mutex, because a staged write may be committed or dropped on another
    // thread of the blocking pool than the one that staged it, and a mutex must be unlocked by its owner.
    std::binary_semaphore* m_gate { nullptr };
    rt::UniqueFd m_lock_fd;
    bool m_committed { false };
};

/// What the target held before a commit (none: there was no file), so that a caller can put it back.
struct SettingsPrevious {
    std::filesystem::path target;
    std::optional<std::string> bytes;
};

/// Stage then commit; the previous contents are discarded.
CoreErrorOr<void> save_settings_ini(std::filesystem::path const& target, IniDoc const& doc);

/// Refuses duplicate keys, renders, write-verifies, takes the mutex and lock, writes the temporary file.
CoreErrorOr<StagedSettingsWrite> stage_settings_ini(std::filesystem::path const& target, IniDoc const& doc);

/// Keeps a copy of the current file, renames the temporary file over the target, rotates the ".bak" generations.
CoreErrorOr<SettingsPrevious> commit_settings_ini(StagedSettingsWrite staged);

/// Puts the previous contents back (deletes the file when there was none), under the mutex and lock again.
CoreErrorOr<void> restore_settings_ini(SettingsPrevious const& previous);

/// Parses the rendered text back and compares it with the document part by part; InvalidSpec on any difference.
CoreErrorOr<void> write_verify_ini(IniDoc const& doc, std::string const& rendered);

/// Creates or truncates the file, writes every byte, fsyncs, closes.
CoreErrorOr<void> write_file_synced(std::filesystem::path const& path, std::string_view bytes);

/// The file holding the cross-process lock for a settings file (see the lock-file naming rule in write.cpp).
std::filesystem::path settings_lock_file(std::filesystem::path const& target);

} // namespace ward::core::ini
