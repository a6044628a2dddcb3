/*
 * Tests the reader of /proc/<pid>/stat, first on a fixed line whose fields are known, then on the
 * live test process.
 */
#include "backend/linux/proc_fs.h"

#include <gtest/gtest.h>

namespace ward::proc::os {
namespace {

TEST(ProcStat, parses_a_command_name_with_blanks_and_parentheses)
{
    // The command name is not escaped, so it runs from the first "(" to the last ")". Splitting at
    // blanks or stopping at the first ")" would shift every later field.
    auto stat = parse_proc_stat("4242 (Pal Server) (x)) S 1 4242 4242 0 -1 4194564 10 0 0 0 7 3 0 0 20 0 1 0 987654 1000 25 18446744073709551615\n");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->comm, "Pal Server) (x)");
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->ppid, 1);
    EXPECT_EQ(stat->pgrp, 4242);
    EXPECT_EQ(stat->utime, 7u);
    EXPECT_EQ(stat->stime, 3u);
    // This is field 22 of the line, counting the whole command name as one field.
    EXPECT_EQ(stat->start_tick, 987654u);
    EXPECT_EQ(stat->rss_pages, 25u);
    EXPECT_TRUE(stat->is_exiting()) << "4194564 has PF_EXITING (0x4) set";
    // A line that breaks off early gives no result instead of fields left at zero.
    EXPECT_FALSE(parse_proc_stat("12 (short) S 1 2"));
}

TEST(ProcStat, reads_this_process)
{
    auto stat = read_proc_stat(::getpid());
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->pid, ::getpid());
    EXPECT_FALSE(stat->is_dead());
    EXPECT_EQ(start_tick_of(::getpid()), stat->start_tick);
    EXPECT_TRUE(read_boot_id());
    EXPECT_EQ(read_proc_stat(0).error(), ESRCH);
}

} // namespace
} // namespace ward::proc::os
