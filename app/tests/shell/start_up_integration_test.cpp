// The real program refuses to start, naming the step and what to do, when it has no private folder of its own.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <ward/testing/temp_dir.h>
#include <ward/testing/eventually.h>

namespace fs = std::filesystem;

namespace {

struct Ended {
    int exit_code { -1 };
    std::string error_output;
};

// Runs the program headless with exactly this environment and collects its standard error until it ends; a
// program still running after the budget is killed and the test fails.
Ended run_program_to_end(std::vector<std::string> environment, std::string option = "--headless")
{
    // Until the program has been started and reaped the exit code stays -1, so a pipe or spawn
    // that fails shows up as a mismatch in the caller's status check.
    Ended ended;
    int pipe_ends[2];
    // Both ends close on exec. The child keeps only the copy that the spawn action puts on
    // descriptor 2, so end of file on the pipe follows the child's own use of standard error.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return ended;
    // The pointers refer into the strings of `environment`, which is this function's own copy and
    // must stay unchanged until the spawn. Nothing is inherited from the test runner, so its HOME
    // cannot leak into a case that needs HOME unset.
    std::vector<char*> env;
    for (auto& entry : environment)
        env.push_back(entry.data());
    env.push_back(nullptr);
    std::string program = HOSTWARDEN_BINARY;
    char* argv[] { program.data(), option.data(), nullptr };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    // The parent's write end is already closed here. While it stayed open, the read below would
    // never report end of file, even after the program had ended.
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        return ended;
    }
    auto const deadline = std::chrono::steady_clock::now() + ward::testing::eventually_budget;
    for (;;) {
        // The time left is worked out anew each round, so a program that keeps writing cannot
        // stretch the budget.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd readable { pipe_ends[0], POLLIN, 0 };
        // The test for `left <= 0` comes first because a negative timeout makes poll wait without
        // limit.
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) == 0) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "the program was still running; standard error so far: " << ended.error_output;
            break;
        }
        char buffer[4096];
        auto n = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // Standard error closed: the program has ended.
        ended.error_output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_ends[0]);
    // The child is reaped on both ways out of the loop, after end of file and after the kill, so
    // no zombie stays behind.
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    // A signal death is mapped as a shell does it: a normal exit with 1 gives 1, while SIGKILL,
    // number 9, gives 137. The two kinds of ending thus stay apart for the statuses expected here.
    ended.exit_code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return ended;
}

} // namespace

TEST(StartUp, without_a_usable_data_folder_the_program_says_why_in_the_failure_text_and_ends_with_status_1)
{
    ward::testing::TempDir base { "hw-start" };
    auto shared = base.path / "com.hostwarden.app";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // The mode given to mkdir is narrowed by the umask, so chmod sets it exactly; the expected
    // text quotes 0777.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    // A regular file where a folder of the path must be: no folder can be made under it, not even by root.
    auto const file = base.path / "a-file";
    ASSERT_TRUE(std::ofstream { file } << "not a folder");

    auto const file_home = base.path / "file-home";
    ASSERT_TRUE(fs::create_directory(file_home));
    ASSERT_TRUE(std::ofstream { file_home / "com.hostwarden.app" } << "not a folder");

    // Headless, the start-up failure dialog's title and text go to standard error.
    std::string const title = "hostwarden: Hostwarden could not start\n";
    // Used only by the row where the folder could not be created; the other texts carry their own
    // remedy.
    std::string const advice = "\n\nCheck that this location exists and that Hostwarden can write to it, then start Hostwarden again.\n";
    struct Row {
        char const* name;
        std::vector<std::string> environment;
        std::string text;
    };
    Row const rows[] {
        { "neither HOME nor XDG_DATA_HOME", { "PATH=/usr/bin:/bin" },
            title + "Hostwarden could not find its data folder (Neither HOME nor XDG_DATA_HOME is set to an absolute folder, so "
                    "Hostwarden has no folder of its own; set HOME (or XDG_DATA_HOME) to an absolute folder and start Hostwarden "
                    "again). Nothing else can start without it.\n" },
        // A folder that is there is refused as it stands, with what is wrong with it and one remedy.
        { "a data folder anyone can change", { "PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + base.path.string() },
            title + "Hostwarden cannot use its data folder as it is. The folder " + shared.string()
                + " can be changed by other users (mode 0777), so Hostwarden will not keep its files there; make it private "
                  "(chmod go-w) and start Hostwarden again.\n" },
        { "a file where the data folder should be", { "PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + file_home.string() },
            title + "Hostwarden cannot use its data folder as it is. " + (file_home / "com.hostwarden.app").string()
                + " is in the place of one of Hostwarden's folders but is not a folder; move it aside and start Hostwarden again.\n" },
        { "a data home under a regular file", { "PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + (file / "data").string() },
            title + "Hostwarden could not create its data folder at " + (file / "data" / "com.hostwarden.app").string()
                + ": Could not examine the folder " + file.string() + "/data (Not a directory)." + advice },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto ended = run_program_to_end(row.environment);
        EXPECT_EQ(ended.exit_code, 1);
        // Only the end of the output is compared: earlier lines on standard error are allowed, but
        // nothing may follow the failure text.
        EXPECT_TRUE(ended.error_output.ends_with(row.text)) << ended.error_output;
    }
    // `perms::all` is 0777, the mode set above, so a program that tightened the folder by itself
    // would fail here.
    EXPECT_EQ(fs::status(shared).permissions(), fs::perms::all) << "the refused folder was changed";
    EXPECT_FALSE(fs::exists(base.path / "com.hostwarden.app.sock"));
}

TEST(StartUp, an_unknown_option_prints_the_usage_and_ends_with_status_2_without_starting)
{
    ward::testing::TempDir base { "hw-start" };
    // "--headles" is one letter short of the real option: a near miss has to be refused, not
    // ignored. "--help" has no special treatment and ends with status 2 like the rest.
    for (std::string option : { "--help", "--headles", "-x" }) {
        SCOPED_TRACE(option);
        auto ended = run_program_to_end({ "PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + base.path.string() }, option);
        EXPECT_EQ(ended.exit_code, 2);
        // Position 0 means that nothing is printed before the complaint.
        EXPECT_EQ(ended.error_output.find("hostwarden: unknown option " + option + "\nusage: hostwarden [--headless]\n"), 0u) << ended.error_output;
    }
    // The data home pointed at this empty folder, so a start that got as far as making its data
    // folder would leave an entry here.
    EXPECT_TRUE(fs::is_empty(base.path)) << "nothing was started: no data folder was made";
}
