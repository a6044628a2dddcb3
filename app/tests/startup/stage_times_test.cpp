// The stage line's slots: each stage writes only its own, and a name outside the line writes none.

#include <gtest/gtest.h>
#include <hostwarden/startup/stage_times.h>
#include <regex>
#include <thread>

using hostwarden::startup::StageTimes;

TEST(StageTimes, a_stage_writes_only_its_own_slot_and_an_unknown_name_writes_none)
{
    StageTimes times;
    {
        // NB: the sleeps are what is measured, a lower bound only: a slot such a stage wrote reads 3 ms or more, never
        // the 0 ms of a stage not run.
        auto unknown = times.start("manager-load");
        std::this_thread::sleep_for(std::chrono::milliseconds { 3 });
    }
    {
        auto bans = times.start("bans");
        std::this_thread::sleep_for(std::chrono::milliseconds { 3 });
    }
    auto const line = times.line();
    EXPECT_TRUE(std::regex_match(line, std::regex { "setup stages: manager_load=0ms notify=0ms autostart=0ms metrics=0ms bans=[0-9]+ms pump=0ms total=[0-9]+ms" }))
        << line;
    std::smatch bans;
    ASSERT_TRUE(std::regex_search(line, bans, std::regex { "bans=([0-9]+)ms" }));
    EXPECT_GE(std::stoi(bans[1]), 3) << line;
}
