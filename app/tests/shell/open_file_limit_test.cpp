// The open-file limit: the soft limit is raised as far as the system allows, and never lowered.

#include "shell/open_file_limit.h"
#include <algorithm>
#include <gtest/gtest.h>

using namespace hostwarden::shell;

TEST(OpenFileLimit, the_target_is_the_hard_limit_or_the_kernel_ceiling)
{
    struct Row {
        rlim_t soft, hard, ceiling, target;
    };
    Row const rows[] {
        { 1024, 524288, 1048576, 524288 },            // The usual session: soft far below hard.
        { 1024, RLIM_INFINITY, 1048576, 1048576 },    // Unlimited hard limit: the kernel's nr_open instead.
        { 4096, 4096, 1048576, 4096 },                // Already at the hard limit.
        { RLIM_INFINITY, RLIM_INFINITY, 1048576, RLIM_INFINITY }, // Never lowered.
    };
    for (auto const& row : rows)
        EXPECT_EQ(open_file_limit_target(row.soft, row.hard, row.ceiling), row.target) << row.soft << " / " << row.hard;
}

TEST(OpenFileLimit, a_low_soft_limit_is_raised_to_the_hard_limit)
{
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 64)
        GTEST_SKIP() << "the hard limit leaves nothing to raise towards here";
    rlimit lowered { std::min<rlim_t>(64, saved.rlim_cur), saved.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    auto raised = raise_open_file_limit();
    rlimit now {};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_TRUE(raised) << raised.error().message;
    EXPECT_EQ(*raised, saved.rlim_max);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}
