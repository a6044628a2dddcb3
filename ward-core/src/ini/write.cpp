// The settings file save: render, verify, lock, write a temporary file, keep the previous file, rename, rotate.

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <ward/core/ini/write.h>
#include <ward/core/save/quote.h>
#include <ward/core/sweep/leftovers.h>
#include <ward/rt/atomic_file.h>
#include <ward/rt/log.h>
#include <ward/rt/unique_fd.h>
#include "ini/file_ops.h"

namespace ward::core::ini {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view write_log_target = "ward_core::ini::write";

std::atomic<unsigned long> temporary_counter { 0 };
std::atomic<unsigned long> pending_counter { 0 };

fs::path with_suffix(fs::path const& path, std::string_view suffix)
{
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

fs::path resolved_path(fs::path const& target)
{
    if (!target.has_filename() || !target.has_parent_path())
        return target;
    std::error_code ec;
    auto parent = fs::canonical(target.parent_path(), ec);
    if (ec)
        return target;
    return parent / target.filename();
}

// The per-file mutex: one gate per resolved path, made on first use and kept for the life of the process.
std::binary_semaphore& per_file_gate(fs::path const& resolved)
{
    static std::mutex registry_lock;
    static std::map<std::string, std::unique_ptr<std::binary_semaphore>> registry;
    std::lock_guard guard { registry_lock };
    auto& slot = registry[resolved.lexically_normal().string()];
    if (!slot)
        slot = std::make_unique<std::binary_semaphore>(1);
    return *slot;
}

void sync_folder_best_effort(fs::path const& target)
{
    (void)rt::sync_directory(target.has_parent_path() ? target.parent_path() : fs::path("."), settings_file_ops());
}

bool exists_no_error(fs::path const& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Opens (creating, never truncating) the lock file and waits for an exclusive lock on its whole range.
CoreErrorOr<rt::UniqueFd> take_lock_file(fs::path const& lock_path)
{
    rt::UniqueFd fd { ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644) };
    if (!fd)
        return fail(CoreError::io_errno(errno));
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;
    while (::fcntl(fd.get(), F_OFD_SETLKW, &request) != 0) {
        if (errno == EINTR)
            continue;
        return fail(CoreError::io_errno(errno));
    }
    return fd;
}

// The gate and lock of one settings file, held for the life of this object; the lock is released first.
struct FileGuard {
    std::binary_semaphore* gate { nullptr };
    rt::UniqueFd fd;
    FileGuard() = default;
    FileGuard(FileGuard&& other) noexcept : gate(std::exchange(other.gate, nullptr)), fd(std::move(other.fd)) { }
    ~FileGuard()
    {
        fd.reset();
        if (gate)
            gate->release();
    }
};

CoreErrorOr<FileGuard> take_file_guard(fs::path const& target)
{
    FileGuard guard;
    guard.gate = &per_file_gate(resolved_path(target));
    guard.gate->acquire();
    auto fd = take_lock_file(settings_lock_file(target));
    if (!fd)
        return fail(std::move(fd).error());
    guard.fd = std::move(*fd);
    return guard;
}

fs::path next_temporary(fs::path const& target)
{
    return with_suffix(target, fmt::format(".tmp.{}.{}", ::getpid(), temporary_counter.fetch_add(1)));
}

void remove_ignoring_errors(fs::path const& path) { (void)settings_file_ops().unlink(path.c_str()); }

// A failed write of the settings file or its copy, naming the file the operator knows (not the temporary one)
// and what became of it.
CoreError unwritten(fs::path const& target, std::string_view what, CoreError const& failure)
{
    return CoreError::io(fmt::format("could not write {} {}: {}; the settings file was left as it was", what, target.string(), failure.message()),
                         failure.os_code());
}

std::string show_entry_value(IniEntry const& entry, std::string_view value)
{
    return is_secret_setting_key(entry.key) ? std::string("<redacted>") : quote_text(value);
}

} // namespace

SettingsFileOps& settings_file_ops()
{
    static SettingsFileOps ops {};
    return ops;
}

fs::path settings_lock_file(fs::path const& target)
{
    fs::path resolved = resolved_path(target);
    fs::path parent = resolved.parent_path();
    std::string folder = parent.filename().string();
    if ((folder == "WindowsServer" || folder == "LinuxServer") && parent.has_parent_path() && parent.parent_path() != parent)
        return parent.parent_path() / (".hostwarden-" + folder + "-" + resolved.filename().string() + ".lock");
    return with_suffix(resolved, ".lock");
}

CoreErrorOr<void> write_file_synced(fs::path const& path, std::string_view bytes)
{
    // The settings file carries the admin and server passwords in the clear (the server's format): owner only.
    if (auto written = rt::write_file_synced(path, bytes, 0600, settings_file_ops()); !written)
        return fail(CoreError::io_errno(written.error().code));
    return {};
}

CoreErrorOr<void> write_verify_ini(IniDoc const& doc, std::string const& rendered)
{
    auto reparsed = parse_settings_ini(rendered);
    if (!reparsed)
        return fail(CoreError::invalid_spec(fmt::format("write-verify failed: serialized settings did not parse back ({}); refusing to write", reparsed.error().text())));
    auto failed = [](std::string sentence) { return fail(CoreError::invalid_spec(fmt::format("write-verify failed: {}; refusing to write", sentence))); };

    std::pair<std::string_view, std::pair<std::string const*, std::string const*>> const parts[] = {
        { "leading comments/section header", { &doc.leading, &reparsed->leading } },
        { "OptionSettings prefix", { &doc.prefix, &reparsed->prefix } },
        { "OptionSettings suffix", { &doc.suffix, &reparsed->suffix } },
        { "trailing lines", { &doc.trailing, &reparsed->trailing } },
        { "empty OptionSettings body", { &doc.empty_body, &reparsed->empty_body } },
    };
    for (auto const& [name, texts] : parts)
        if (*texts.first != *texts.second)
            return failed(fmt::format("{} changed: {} became {}", name, quote_text(*texts.first), quote_text(*texts.second)));
    if (doc.entries.size() != reparsed->entries.size())
        return failed(fmt::format("entry count changed: {} became {}", doc.entries.size(), reparsed->entries.size()));
    for (std::size_t i = 0; i < doc.entries.size(); ++i) {
        auto const& a = doc.entries[i];
        auto const& b = reparsed->entries[i];
        if (a.lead != b.lead || a.key != b.key || a.separator != b.separator || a.value != b.value || a.tail != b.tail)
            return failed(fmt::format("entry {} changed: {} became {}", quote_text(a.key), show_entry_value(a, a.value), show_entry_value(a, b.value)));
    }
    if (render_ini_document(*reparsed) != rendered)
        return fail(CoreError::invalid_spec("write-verify failed: serialization is not idempotent; refusing to write"));
    return {};
}

StagedSettingsWrite::StagedSettingsWrite(StagedSettingsWrite&& other) noexcept
    : m_temporary(std::move(other.m_temporary))
    , m_target(std::move(other.m_target))
    , m_gate(std::exchange(other.m_gate, nullptr))
    , m_lock_fd(std::move(other.m_lock_fd))
    , m_committed(std::exchange(other.m_committed, true))
{
}

StagedSettingsWrite& StagedSettingsWrite::operator=(StagedSettingsWrite&& other) noexcept
{
    if (this != &other) {
        release();
        m_temporary = std::move(other.m_temporary);
        m_target = std::move(other.m_target);
        m_gate = std::exchange(other.m_gate, nullptr);
        m_lock_fd = std::move(other.m_lock_fd);
        m_committed = std::exchange(other.m_committed, true);
    }
    return *this;
}

StagedSettingsWrite::~StagedSettingsWrite() { release(); }

void StagedSettingsWrite::release()
{
    if (!m_committed && !m_temporary.empty())
        remove_ignoring_errors(m_temporary);
    m_committed = true;
    // The lock goes before the mutex, so a thread that gets the mutex finds the lock free or about to be.
    m_lock_fd.reset();
    if (m_gate)
        std::exchange(m_gate, nullptr)->release();
}

struct StagedAccess {
    static StagedSettingsWrite make() { return StagedSettingsWrite {}; }
    static void mark_committed(StagedSettingsWrite& staged) { staged.m_committed = true; }
};

CoreErrorOr<StagedSettingsWrite> stage_settings_ini(fs::path const& target, IniDoc const& doc)
{
    auto duplicates = find_duplicate_keys(doc);
    if (!duplicates.empty()) {
        std::string keys;
        for (auto const& key : duplicates)
            keys += (keys.empty() ? "" : ", ") + quote_text(key);
        return fail(CoreError::invalid_spec(fmt::format(
            "{}: the OptionSettings line lists {} more than once. Which occurrence the server reads is not something Hostwarden has measured, so editing one of them could silently change nothing — delete the redundant occurrence(s) and save again. Nothing was written.",
            target.string(), keys)));
    }
    std::string rendered = render_ini_document(doc);
    if (auto verified = write_verify_ini(doc, rendered); !verified)
        return fail(std::move(verified).error());

    fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        return fail(CoreError::io(ec));

    StagedSettingsWrite staged;
    staged.m_target = target;
    staged.m_committed = true; // Nothing to delete until the temporary file exists.
    staged.m_gate = &per_file_gate(resolved_path(target));
    staged.m_gate->acquire();
    auto fd = take_lock_file(settings_lock_file(target));
    if (!fd)
        return fail(std::move(fd).error());
    staged.m_lock_fd = std::move(*fd);
    // Under the file's gate and lock: what an interrupted save of this file left goes before the next one starts.
    sweep::sweep_leftovers_of(target);

    staged.m_temporary = next_temporary(target);
    staged.m_committed = false;
    if (auto written = write_file_synced(staged.m_temporary, rendered); !written)
        return fail(unwritten(target, "the settings file", written.error())); // Dropping `staged` deletes the temporary file.
    return staged;
}

CoreErrorOr<SettingsPrevious> commit_settings_ini(StagedSettingsWrite staged)
{
    fs::path const target = staged.target();
    SettingsPrevious previous { target, std::nullopt };
    auto current = rt::read_file(target);
    if (current) {
        previous.bytes = std::move(*current);
    } else if (current.error().code != ENOENT) {
        return fail(CoreError::io(std::move(current).error()));
    }

    fs::path pending;
    if (previous.bytes) {
        pending = with_suffix(target, fmt::format(".bak.pending.{}.{}", ::getpid(), pending_counter.fetch_add(1)));
        if (auto written = write_file_synced(pending, *previous.bytes); !written)
            return fail(unwritten(target, "the backup copy of", written.error()));
    }

    if (settings_file_ops().rename(staged.temporary().c_str(), target.c_str()) != 0) {
        int saved = errno;
        if (!pending.empty())
            remove_ignoring_errors(pending);
        return fail(CoreError::io_errno(saved));
    }
    StagedAccess::mark_committed(staged);
    sync_folder_best_effort(target);

    if (previous.bytes) {
        fs::path const bak = with_suffix(target, ".bak");
        fs::path const bak1 = with_suffix(target, ".bak.1");
        fs::path const bak2 = with_suffix(target, ".bak.2");
        auto warn_rotation = [&](int saved) {
            rt::log::warn(write_log_target, fmt::format("the settings file was replaced but its .bak generations could not be rotated; the copy of the previous file is at {}", pending.string()),
                          { { "settings", target.string() }, { "error", CoreError::io_errno(saved).message() } });
        };
        if (exists_no_error(bak2) && settings_file_ops().unlink(bak2.c_str()) != 0) {
            warn_rotation(errno);
        } else if (exists_no_error(bak1) && settings_file_ops().rename(bak1.c_str(), bak2.c_str()) != 0) {
            warn_rotation(errno);
        } else if (exists_no_error(bak) && settings_file_ops().rename(bak.c_str(), bak1.c_str()) != 0) {
            warn_rotation(errno);
        } else if (settings_file_ops().rename(pending.c_str(), bak.c_str()) != 0) {
            rt::log::warn(write_log_target, fmt::format("the settings file was replaced but the copy of the previous one could not be published as .bak; it is at {}", pending.string()),
                          { { "settings", target.string() }, { "error", CoreError::io_errno(errno).message() } });
        }
    }
    return previous;
}

CoreErrorOr<void> save_settings_ini(fs::path const& target, IniDoc const& doc)
{
    auto staged = stage_settings_ini(target, doc);
    if (!staged)
        return fail(std::move(staged).error());
    auto committed = commit_settings_ini(std::move(*staged));
    if (!committed)
        return fail(std::move(committed).error());
    return {};
}

CoreErrorOr<void> restore_settings_ini(SettingsPrevious const& previous)
{
    auto guard = take_file_guard(previous.target);
    if (!guard)
        return fail(std::move(guard).error());
    if (!previous.bytes) {
        if (settings_file_ops().unlink(previous.target.c_str()) != 0 && errno != ENOENT)
            return fail(CoreError::io_errno(errno));
        sync_folder_best_effort(previous.target);
        return {};
    }
    fs::path temporary = next_temporary(previous.target);
    if (auto written = write_file_synced(temporary, *previous.bytes); !written) {
        remove_ignoring_errors(temporary);
        return fail(std::move(written).error());
    }
    if (settings_file_ops().rename(temporary.c_str(), previous.target.c_str()) != 0) {
        int saved = errno;
        remove_ignoring_errors(temporary);
        return fail(CoreError::io_errno(saved));
    }
    sync_folder_best_effort(previous.target);
    return {};
}

} // namespace ward::core::ini
