// A firewall tool gets its three pipes and nothing else of ours: a descriptor of this process that is not
// close-on-exec (as a library's socket may be) must not reach it, nor what it starts in turn.

#include "netcfg/platform/run_program.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <ward/rt/unique_fd.h>

namespace {

TEST(RunProgram, the_tool_holds_only_its_three_pipes_though_this_process_holds_inheritable_descriptors)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0); // Inheritable on purpose.
    ward::rt::UniqueFd first { pair[0] };
    ward::rt::UniqueFd second { pair[1] };
    // The shell lists its own descriptors while ls runs: those it was started with.
    auto run = hostwarden::netcfg::run_program({ "/bin/sh", "-c", "ls /proc/$$/fd; read line; echo \"$line\"" }, "given\n");
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->out, "0\n1\n2\ngiven\n");
}

} // namespace
