/*
 * Builds the posix_spawn file actions that settle which descriptors a child starts with: the three
 * standard streams, inherited or replaced, and nothing above them.
 */
#include <ward/rt/child_descriptors.h>

#include <unistd.h>

namespace ward::rt {

ChildDescriptors::ChildDescriptors()
{
    ::posix_spawn_file_actions_init(&m_actions);
    ::posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
}

// Actions run in the order added, so a source such as 7 is copied onto its stream before the close
// from 3 upward drops it.
ChildDescriptors::ChildDescriptors(int in, int out, int err)
{
    ::posix_spawn_file_actions_init(&m_actions);
    ::posix_spawn_file_actions_adddup2(&m_actions, in, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&m_actions, out, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&m_actions, err, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
}

ChildDescriptors::~ChildDescriptors() { ::posix_spawn_file_actions_destroy(&m_actions); }

} // namespace ward::rt
