#pragma once

// Files the program owns reach disk whole or not at all, in two steps: staged (a temporary file beside the target
// is written with its mode, fsynced and closed) and committed (renamed over the target, the folder fsynced).
// Between the two a caller may do other work that can fail and drop the staged file instead, leaving the target
// as it was. Blocking file work: run it on the blocking pool.
//
// Failures are `Error`s whose `call` names the failed step ("open", "fchmod", "write", "fsync", "close",
// "rename") and whose `code` is its errno, so a caller with texts of its own can word them.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <ward/rt/error.h>

namespace ward::rt {

/// The system calls of an atomic write that a caller's tests may replace to inject failures; the real ones by
/// default.
struct FileOps {
    int (*rename)(char const* from, char const* to) { &::rename };
    int (*unlink)(char const* path) { &::unlink };
    int (*fsync)(int fd) { &::fsync };
};

/// The log target of the warning a commit gives when the folder could not be fsynced.
inline constexpr std::string_view atomic_file_log_target = "ward_rt::atomic_file";

/// A staged write: it owns the temporary file, which is deleted unless committed.
class StagedFile {
public:
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(StagedFile const&) = delete;
    StagedFile& operator=(StagedFile const&) = delete;
    ~StagedFile();

    std::filesystem::path const& temporary_path() const { return m_temporary; }
    std::filesystem::path const& target_path() const { return m_target; }
    bool committed() const { return m_committed; }

    /// Renames the temporary file over the target and fsyncs the folder. A failed rename removes the temporary
    /// file and keeps the target as it was. A folder that cannot be fsynced after the rename is a warning on
    /// `log_target`, not a failure: the new file is in place, only its survival of a power cut is weaker.
    ErrorOr<void> commit(std::string_view log_target = atomic_file_log_target) &&;

private:
    friend ErrorOr<StagedFile> stage_file(std::filesystem::path const&, std::filesystem::path const&, std::string_view, mode_t, FileOps const&);
    StagedFile(std::filesystem::path temporary, std::filesystem::path target, FileOps ops);
    void discard();

    std::filesystem::path m_temporary;
    std::filesystem::path m_target;
    FileOps m_ops;
    bool m_committed { false };
};

/// Creates or truncates `path`, gives it exactly `mode` (open() applies the umask and keeps the mode of an
/// existing file), writes every byte, fsyncs and closes it. Nothing is removed on failure.
ErrorOr<void> write_file_synced(std::filesystem::path const& path, std::string_view bytes, mode_t mode, FileOps const& ops = {});

/// Writes `bytes` to `temporary` (beside `target`) as `write_file_synced` does; the target is untouched. On
/// failure the temporary file is removed.
ErrorOr<StagedFile> stage_file(std::filesystem::path const& target, std::filesystem::path const& temporary, std::string_view bytes,
    mode_t mode, FileOps const& ops = {});

struct AtomicWriteOptions {
    /// The program's records are its operator's alone unless a caller asks for more.
    mode_t mode { 0600 };
    /// Name of the temporary file beside the target; empty means "<target>.tmp.<pid>.<n>", which the start-up sweep
    /// removes once that pid is gone.
    std::string temporary_name {};
    FileOps ops {};
};

/// Replaces `target` with `bytes` so that a crash or power cut leaves either the old file or the new one: stages
/// the temporary file and commits it. Failure texts: "Could not write <path> (<call>: <reason>)."
ErrorOr<void> write_file_atomically(std::filesystem::path const& target, std::string_view bytes, AtomicWriteOptions const& = {});

/// Fsyncs a folder so that a rename inside it survives a power cut.
ErrorOr<void> sync_directory(std::filesystem::path const& directory, FileOps const& ops = {});

/// Reads a whole file.
ErrorOr<std::string> read_file(std::filesystem::path const& path);

} // namespace ward::rt
