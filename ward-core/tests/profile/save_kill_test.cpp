#include "model/spec_fixture.h"
#include <ward/testing/files.h>
#include <ward/testing/temp_dir.h>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <ward/core/profile/instance_files.h>
#include <ward/core/profile/store.h>

using namespace ward::core;
using namespace ward::core::testing;
using namespace ward::testing;
namespace fs = std::filesystem;

namespace {

// Two versions of one instance; the second is about twice as long, so a write of it can be cut short.
std::pair<InstanceSpec, InstanceSpec> two_generations()
{
    auto first = valid_spec();
    for (int i = 0; i < 3000; ++i)
        first.extra_launch_flags.push_back(fmt::format("-setting{}=value{}", i, i));
    auto second = first;
    second.name = "Second generation";
    second.max_players = 32;
    first.extra_launch_flags.resize(1500);
    return { first, second };
}

[[noreturn]] void save_forever(fs::path const& root, InstanceSpec const& first, InstanceSpec const& second)
{
    for (std::uint64_t round = 0;; ++round) {
        if (!save_profile(root, round % 2 == 0 ? second : first))
            ::_exit(3);
    }
}

} // namespace

TEST(ProfileSaveKill, a_writer_killed_at_any_point_leaves_the_old_or_the_new_profile_whole)
{
    TempDir root;
    auto [first, second] = two_generations();
    ASSERT_TRUE(save_profile(root.path, first));
    auto path = profile_path(root.path, first.id);

    for (int round = 0; round < 24; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            save_forever(root.path, first, second);
        // Kill after a varying number of saves, so the kill lands on different steps of one.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + 1700 * round));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own with status " << WEXITSTATUS(status);

        auto parsed = parse_stored_profile(path);
        ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error().text();
        EXPECT_TRUE(parsed->profile.spec == first || parsed->profile.spec == second) << "round " << round;
    }
    // What a killed writer leaves behind is only ever a staged temporary, never under a name the store reads.
    for (auto const& name : names_in(instances_dir(root.path)))
        EXPECT_TRUE(name == path.filename().string() || name.starts_with(path.filename().string() + ".tmp.")) << name;
}

TEST(ProfileSaveKill, a_writer_killed_inside_its_write_leaves_the_old_profile_whole)
{
    TempDir root;
    auto [first, second] = two_generations();
    ASSERT_TRUE(save_profile(root.path, first));
    auto path = profile_path(root.path, first.id);
    // The new generation's text is about twice as long as the old one's.
    auto size = fs::file_size(path);

    // A file-size limit makes the kernel kill the writer (SIGXFSZ) once its write reaches that many bytes.
    for (rlim_t limit : { rlim_t { 0 }, rlim_t { 4096 }, rlim_t { size }, rlim_t { size * 3 / 2 } }) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct rlimit cap { limit, limit };
            ::setrlimit(RLIMIT_FSIZE, &cap);
            (void)save_profile(root.path, second);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "limit " << limit << ", status " << status;

        auto parsed = parse_stored_profile(path);
        ASSERT_TRUE(parsed) << "limit " << limit << ": " << parsed.error().text();
        EXPECT_EQ(parsed->profile.spec, first) << "limit " << limit;
    }
}
