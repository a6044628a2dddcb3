#pragma once

// The cgroup v2 side of a job: a cgroup of its own under <our cgroup>/<scope>/, when the hierarchy is mounted
// and writable here (a delegated subtree, or root). The scope folder belongs to one program for one user and one
// data folder (see `cgroup_scope_for`), so that two programs on one machine never clean or count each other's
// jobs. Everything answers "no cgroup" rather than failing.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ward::proc::os {

/// The folder name, and the prefix of every scope's folder name, under which job cgroups are made. Earlier
/// builds made them in the bare "hostwarden" folder, shared by every program of the machine.
inline constexpr std::string_view job_cgroup_parent = "hostwarden";

/// The scope folder of a program that was given none: one per user.
std::string default_cgroup_scope();

/// The folder of our own cgroup in the mounted cgroup v2 hierarchy; nothing without one.
std::optional<std::filesystem::path> own_cgroup_dir();

/// The folder of a process's cgroup, when it is one of our job cgroups (".../hostwarden[-<scope>]/job-<token>").
std::optional<std::filesystem::path> job_cgroup_of(pid_t pid);

/// Makes <own cgroup>/<scope>/job-<token> (the default scope when `scope` is empty), first removing the empty job
/// cgroups of that scope alone that were left behind; nothing when the subtree is not writable.
std::optional<std::filesystem::path> create_job_cgroup(std::string const& token, std::string const& scope);

/// Moves a process into the cgroup; the errno on failure.
std::expected<void, int> move_into_cgroup(std::filesystem::path const& cgroup, pid_t pid);

/// The pids listed in cgroup.procs; the errno when unreadable.
std::expected<std::vector<pid_t>, int> cgroup_procs(std::filesystem::path const& cgroup);

/// Kills every process of the cgroup (cgroup.kill, or SIGKILL to each listed pid on older kernels).
std::expected<void, int> kill_cgroup(std::filesystem::path const& cgroup);

/// Whether any live process is in the cgroup or below it (cgroup.events); nothing when unreadable.
std::optional<bool> cgroup_populated(std::filesystem::path const& cgroup);

/// Removes the cgroup folder when it is empty; failures are ignored (it may still be populated).
void remove_cgroup(std::filesystem::path const& cgroup);

/// Removes the cgroup once it is empty, waiting up to the budget for killed processes to finish exiting.
void remove_cgroup_when_empty(std::filesystem::path const& cgroup, std::chrono::milliseconds budget);

} // namespace ward::proc::os
