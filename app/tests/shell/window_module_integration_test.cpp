// The window toolkit is the window module's alone: the headless program maps no GTK, GDK, WebKit, JavaScriptCore
// or libsoup library, and a module that is missing or of another build is refused with a sentence for the
// operator while the program goes on without a window.

#include "shell/spawn_with_pipes.h"

#include "shell/window_module_loader.h"
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <ward/testing/temp_dir.h>
#include <ward/testing/eventually.h>

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hostwarden::shell::WindowModuleFault;

namespace {

// A fault would cross this; a busy machine does not.
constexpr auto fault_budget = ward::testing::eventually_budget;

// The libraries of the window toolkit, by file name; any one of them mapped means the toolkit was loaded.
std::vector<std::string> toolkit_libraries_in(pid_t pid)
{
    static std::regex const toolkit { R"(/lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|soup-)[^/]*\.so)" };
    std::ifstream maps { "/proc/" + std::to_string(pid) + "/maps" };
    std::vector<std::string> found;
    for (std::string line; std::getline(maps, line);)
        if (std::smatch match; std::regex_search(line, match, toolkit) && std::find(found.begin(), found.end(), match.str()) == found.end())
            found.push_back(match.str());
    return found;
}

// The program running with its output read: its launch address on standard output, and what it says on error.
struct Started {
    pid_t pid { -1 };
    int out { -1 };
    int err { -1 };
    std::string output, errors;

    Started(fs::path const& program, std::vector<std::string> arguments, std::vector<std::string> extra_env)
    {
        auto spawned = hostwarden::shell::testing::spawn_with_pipes(program, std::move(arguments), extra_env);
        pid = spawned.pid;
        out = spawned.out;
        err = spawned.err;
    }
    ~Started()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (int fd : { out, err })
            if (fd >= 0)
                ::close(fd);
    }

    // Reads both outputs until the launch address shows on standard output; false when the program ended or the
    // budget ran out first.
    bool wait_for_address()
    {
        auto const deadline = std::chrono::steady_clock::now() + fault_budget;
        while (output.find("http://127.0.0.1:") == std::string::npos || output.find('\n', output.find("http://127.0.0.1:")) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd readable[2] { { out, POLLIN, 0 }, { err, POLLIN, 0 } };
            if (left <= 0 || ::poll(readable, 2, static_cast<int>(left)) <= 0)
                return false;
            for (int i = 0; i < 2; ++i) {
                if (!(readable[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buffer[4096];
                auto n = ::read(readable[i].fd, buffer, sizeof buffer);
                if (n <= 0 && i == 0)
                    return false; // Standard output closed: the program ended.
                if (n <= 0) {
                    ::close(err); // Standard error closed; poll skips a negative descriptor.
                    err = -1;
                    continue;
                }
                (i == 0 ? output : errors).append(buffer, static_cast<std::size_t>(n));
            }
        }
        return true;
    }

    // SIGTERM, the session's end: the exit code, or none when the program outlived the budget.
    std::optional<int> stop()
    {
        ::kill(pid, SIGTERM);
        int status = 0;
        if (!ward::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }))
            return std::nullopt;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

std::string joined(std::vector<std::string> const& names)
{
    std::ostringstream text;
    for (auto const& name : names)
        text << name << ' ';
    return text.str();
}

} // namespace

TEST(WindowModuleLoad, a_missing_foreign_or_stale_module_is_refused_with_its_path_and_a_remedy)
{
    ward::testing::TempDir folder { "hw-window-module" };
    std::ofstream { folder / "not-a-library.so" } << "This is text, not a shared object.\n";
    struct Case {
        fs::path file;
        WindowModuleFault fault;
        std::string_view says;
    };
    Case const cases[] {
        { folder / "hostwarden-window.so", WindowModuleFault::Missing, "is missing; reinstall Hostwarden" },
        { folder / "not-a-library.so", WindowModuleFault::Unloadable, "could not be loaded (" },
        { HOSTWARDEN_STALE_WINDOW_MODULE, WindowModuleFault::OtherBuild, "belongs to another build of Hostwarden (interface 0, Hostwarden 0.0.1; this program is interface " },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.file.string());
        auto loaded = hostwarden::shell::load_window_module(row.file, {});
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().fault, row.fault);
        EXPECT_NE(loaded.error().message.find(row.file.string()), std::string::npos) << loaded.error().message;
        EXPECT_NE(loaded.error().message.find(row.says), std::string::npos) << loaded.error().message;
        EXPECT_TRUE(loaded.error().message.ends_with('.')) << loaded.error().message;
        EXPECT_EQ(hostwarden::shell::loaded_window_module(), nullptr);
    }
    // None of the refused files brought the toolkit along.
    EXPECT_EQ(joined(toolkit_libraries_in(::getpid())), "");
}

TEST(HeadlessStart, the_headless_program_maps_no_window_toolkit)
{
    // Forced headless on a display, and headless for want of one.
    struct Case {
        std::string_view name;
        std::vector<std::string> arguments;
        std::string display;
    } const cases[] {
        { "--headless with a display", { "--headless" }, "DISPLAY=:4242" },
        { "no display", {}, "DISPLAY=" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        ward::testing::TempDir home { "hw-headless" };
        Started program { HOSTWARDEN_BINARY, row.arguments, { "XDG_DATA_HOME=" + home.path.string(), row.display, "WAYLAND_DISPLAY=" } };
        ASSERT_GT(program.pid, 0);
        ASSERT_TRUE(program.wait_for_address()) << "no launch address; standard error: " << program.errors;
        EXPECT_EQ(joined(toolkit_libraries_in(program.pid)), "");
        EXPECT_EQ(program.errors.find("opening the window failed"), std::string::npos) << program.errors;
        EXPECT_EQ(program.stop(), 0);
    }
}

TEST(HeadlessStart, without_its_window_module_the_program_says_why_and_runs_headless)
{
    // A copy of the program in a folder of its own, without the module beside it. A display is named, so the
    // program tries to open its window; none answers there, which the missing module keeps it from noticing.
    ward::testing::TempDir folder { "hw-no-window-module" };
    auto const program = folder / "hostwarden";
    std::error_code linked;
    fs::create_hard_link(HOSTWARDEN_BINARY, program, linked);
    if (linked)
        fs::copy_file(HOSTWARDEN_BINARY, program);
    ward::testing::TempDir home { "hw-headless" };
    Started started { program, {}, { "XDG_DATA_HOME=" + home.path.string(), "DISPLAY=:4242", "WAYLAND_DISPLAY=" } };
    ASSERT_GT(started.pid, 0);
    ASSERT_TRUE(started.wait_for_address()) << "no launch address; standard error: " << started.errors;
    EXPECT_NE(started.errors.find("hostwarden: opening the window failed, so Hostwarden runs without one: The window module "
                                  + (folder / "hostwarden-window.so").string() + " is missing; reinstall Hostwarden"),
              std::string::npos)
        << started.errors;
    EXPECT_EQ(joined(toolkit_libraries_in(started.pid)), "");
    EXPECT_EQ(started.stop(), 0);
}
