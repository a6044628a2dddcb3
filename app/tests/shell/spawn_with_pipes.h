#pragma once
// A program the shell tests start with arguments and extra environment of their own, its standard output and
// error on pipes the test reads.

#include "shell/environment_with.h"

#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace hostwarden::shell::testing {

struct SpawnedWithPipes {
    pid_t pid { -1 };
    int out { -1 };
    int err { -1 };
};

/// `pid` is -1 when the program could not be started; the caller closes `out` and `err` and reaps `pid`.
inline SpawnedWithPipes spawn_with_pipes(std::filesystem::path const& program, std::vector<std::string> arguments,
                                         std::vector<std::string> const& extra_env)
{
    auto env_text = environment_with(extra_env);
    arguments.insert(arguments.begin(), program.string());
    std::vector<char*> argv, env;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& entry : env_text)
        env.push_back(entry.data());
    env.push_back(nullptr);
    SpawnedWithPipes spawned;
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return spawned;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return spawned;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (posix_spawn(&spawned.pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0)
        spawned.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    spawned.out = out_pipe[0];
    spawned.err = err_pipe[0];
    return spawned;
}

} // namespace hostwarden::shell::testing
