#pragma once
// What a program started with posix_spawn holds of ours: its three standard streams (ours, or the ends given to
// it) and nothing else. A descriptor that missed its close-on-exec flag (a library's socket, a file opened
// between another thread's open and fcntl) must not reach it: a browser or file manager that stays open would
// keep the bridge's port and connections alive after Hostwarden ended.

#include <spawn.h>

namespace ward::rt {

class ChildDescriptors {
public:
    /// The child gets this process's standard streams.
    ChildDescriptors();
    /// The child gets `in`, `out` and `err` as its standard streams.
    ChildDescriptors(int in, int out, int err);
    ~ChildDescriptors();
    ChildDescriptors(ChildDescriptors const&) = delete;
    ChildDescriptors& operator=(ChildDescriptors const&) = delete;

    /// The file actions for posix_spawn: the redirections, then every descriptor from 3 up closed.
    posix_spawn_file_actions_t const* actions() const { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

} // namespace ward::rt
